#include "store/error.hpp"

#include <fmt/format.h>

#include "base/quote.hpp"

namespace brelin {

std::string StoreError::debug() const {
    if (kind_ == Kind::NoRows) return "NoRows";
    return "Msg(" + debug_quote(text_) + ")";
}

}  // namespace brelin
