#pragma once
// How the publishing commands write a published page for the host page: `slug`, `title`, `published_at`,
// `url` and `gun` ({`owner`, `uid`} or null), in that order.

#include "app/commands/registry.hpp"
#include "core/api/inbox_calls.hpp"

namespace brelin {

OrderedJson site_page_json(const api::SitePage& page);

}  // namespace brelin
