#pragma once
// The error of every Store operation: a required row was missing (`NoRows`, text "no rows"), or any other
// failure with its text (SQLite's own message, or an operation's sentence meant for the person).

#include <expected>
#include <string>
#include <utility>

namespace brelin {

class StoreError {
  public:
    enum class Kind { NoRows, Msg };

    static StoreError no_rows() { return StoreError(Kind::NoRows, {}); }
    static StoreError msg(std::string text) { return StoreError(Kind::Msg, std::move(text)); }

    Kind kind() const { return kind_; }
    bool is_no_rows() const { return kind_ == Kind::NoRows; }
    // The display form: "no rows", or the message itself.
    std::string text() const { return kind_ == Kind::NoRows ? std::string("no rows") : text_; }
    // The debug form: "NoRows" or "Msg(\"...\")".
    std::string debug() const;

    friend bool operator==(const StoreError&, const StoreError&) = default;

  private:
    StoreError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
};

template <typename T>
using StoreResult = std::expected<T, StoreError>;


}  // namespace brelin
