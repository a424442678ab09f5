#pragma once
// TRY(expression): the value of a std::expected, or a return of its error from the enclosing function.
//
//     auto row = TRY(db.query_row(kSql, {id}));   // row is the value
//     record.title = TRY(col_text(row, 1));
//     TRY(tx->commit());                          // std::expected<void, E>
//
// The enclosing function returns a std::expected whose error type takes E. The expression is evaluated once
// and its value moved out, so move-only values work. Not for coroutines (they co_return). A GNU statement
// expression, which g++ and clang both have; __extension__ keeps -Wpedantic quiet about it.

#include <expected>
#include <utility>

#define TRY(...)                                                                                \
    __extension__({                                                                             \
        auto brelin_try_result_ = (__VA_ARGS__);                                                \
        if (!brelin_try_result_) return std::unexpected(std::move(brelin_try_result_).error()); \
        *std::move(brelin_try_result_);                                                         \
    })
