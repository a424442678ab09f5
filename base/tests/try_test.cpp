/*
 * Checks TRY, which yields the value of an expected or makes the enclosing function return its
 * error. Small functions use it on success and on failure, and counters passed by reference show
 * how far each one got.
 */
#include "base/try.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace brelin {
namespace {

using Result = std::expected<int, std::string>;

Result half(int n) {
    if (n % 2 != 0) return std::unexpected("odd: " + std::to_string(n));
    return n / 2;
}

// Two halvings in a row: the first failure ends the function with its own error.
Result quarter(int n, int& steps) {
    // With 6 this gives 3 and one step is counted; the second halving then fails with "odd: 3".
    // With 5 the function ends here, before any step.
    const int h = TRY(half(n));
    ++steps;
    const int q = TRY(half(h));
    ++steps;
    return q;
}

TEST(Try, GivesTheValueOrReturnsTheError) {
    int steps = 0;
    EXPECT_EQ(quarter(8, steps), 2);
    EXPECT_EQ(steps, 2);
    steps = 0;
    EXPECT_EQ(quarter(6, steps), std::unexpected(std::string("odd: 3")));
    EXPECT_EQ(steps, 1);
    steps = 0;
    EXPECT_EQ(quarter(5, steps), std::unexpected(std::string("odd: 5")));
    EXPECT_EQ(steps, 0);
}

std::expected<void, std::string> check(bool ok) {
    if (!ok) return std::unexpected(std::string("no"));
    return {};
}

std::expected<std::unique_ptr<int>, std::string> boxed(int n) {
    return std::make_unique<int>(n);
}

// void results, move-only values, a member as the target, and an error type that converts.
struct Wrapped {
    std::unique_ptr<int> value;
};
std::expected<Wrapped, std::string> wrap(bool ok, int& evaluations) {
    TRY(check(ok));
    Wrapped out;
    // The inner parentheses keep the comma from splitting the macro's argument in two. The counter
    // would show a second evaluation of the expression.
    out.value = TRY((++evaluations, boxed(7)));
    return out;
}

std::expected<int, std::string> from_literal_error() {
    // The error is a const char* and becomes the function's std::string on the way out.
    TRY(std::expected<void, const char*>(std::unexpected("plain text")));
    return 1;
}

TEST(Try, WorksForVoidMoveOnlyAndConvertibleErrors) {
    int evaluations = 0;
    auto wrapped = wrap(true, evaluations);
    ASSERT_TRUE(wrapped);
    EXPECT_EQ(*wrapped->value, 7);
    EXPECT_EQ(evaluations, 1) << "the expression runs once";
    EXPECT_EQ(wrap(false, evaluations).error(), "no");
    // Still 1: the failed check returned before the counting expression was reached.
    EXPECT_EQ(evaluations, 1);
    EXPECT_EQ(from_literal_error().error(), "plain text");
}

}  // namespace
}  // namespace brelin
