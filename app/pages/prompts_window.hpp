#pragma once
// The state of the prompts window: the content it shows (a JSON value as text), always the last one the page
// sent; the window's page reads it when it loads. The window commands' registrar makes the one its commands
// share.
//
// Thread-safe: the lock is held only to read or replace the content.

#include <string>

#include "core/locked.hpp"

namespace brelin {

class PromptsWindow {
  public:
    void replace_content(std::string json) { content_.set(std::move(json)); }
    std::string content() const { return content_.get(); }

  private:
    Locked<std::string> content_{std::string("null")};
};

}  // namespace brelin
