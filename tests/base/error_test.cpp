/*
 * Checks how errors are made, compared, wrapped and passed on through Result and Status. Half and
 * Step are small functions that fail on odd numbers, so the data an error carries shows which step
 * stopped.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>

namespace tarnwick {
namespace {

Result<int> Half(int n) {
  // The odd number travels as the failure's data, so Half(3) yields the text "odd" and the data 3.
  if (n % 2) return Fail("odd", n);
  return n / 2;
}

TEST(Error, FailCarriesMessageAndData) {
  auto r = Half(3);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsFail(r.error()));
  EXPECT_EQ(r.error().Text(), "odd");
  EXPECT_EQ(r.error().Data(), boost::json::value(3));
  EXPECT_EQ(*Half(4), 2);
}

TEST(Error, NewFromErrAndIsEqual) {
  Error notFound("Resource not found");
  Error f = NewFromErr(notFound, "/v1/x");
  EXPECT_TRUE(IsFail(f));
  EXPECT_FALSE(IsFail(notFound));
  EXPECT_TRUE(IsEqual(f, notFound));
  EXPECT_FALSE(IsEqual(nullptr, notFound));
  EXPECT_FALSE(IsEqual(Error("other"), notFound));
  // Identity, not text: another error with the same text is not the shared one.
  EXPECT_FALSE(IsEqual(Error("Resource not found"), notFound));
  // A wrapped copy of a failure made from it still is.
  Error copy = f;
  EXPECT_TRUE(IsEqual(copy.Wrap("listing: "), notFound));
  // The relation runs one way: the failure was made from notFound, but notFound was not made from
  // the failure.
  EXPECT_FALSE(IsEqual(notFound, f));
}

// Halves three times and stores the second result. With n = 8, a is 4, b is 2 and the last half
// only has to succeed. With n = 6, a is 3, the second half fails and `reached` is left alone.
Status Step(int n, int& reached) {
  auto half = [](int v) -> Result<int> {
    if (v % 2) return Fail("odd", v);
    return v / 2;
  };
  TW_TRY_ASSIGN(int a, half(n));
  TW_TRY_ASSIGN(const int b, half(a));
  TW_TRY(half(b));
  reached = b;
  return Ok();
}

TEST(Error, TryReturnsTheFirstError) {
  int reached = 0;
  EXPECT_TRUE(Step(8, reached));
  EXPECT_EQ(reached, 2);
  Status s = Step(6, reached);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Data(), boost::json::value(3));
}

TEST(Error, SystemErrorsNameTheCallAndKeepTheKind) {
  Error e = Error::System("open settings.json", ENOENT);
  EXPECT_EQ(e.Text(), "open settings.json: No such file or directory");
  EXPECT_TRUE(e.Is(ErrorKind::NotExist));
  EXPECT_EQ(e.Errno(), ENOENT);
  Error w = e.Wrap("Error processing config file x: ");
  EXPECT_TRUE(w.Is(ErrorKind::NotExist));
  EXPECT_EQ(w.Text(), "Error processing config file x: open settings.json: No such file or directory");
  // Wrap gives a new error and leaves the original text as it was.
  EXPECT_EQ(e.Text(), "open settings.json: No such file or directory");
}

TEST(Error, ValueOfAFailedResultIsADefect) {
  Status s = Error("boom");
  // Asking a failed result for its value is a programming mistake, so it throws.
  EXPECT_THROW(s.value(), std::logic_error);
}

TEST(Error, ResultTakesItsValueTypeEvenWhenAnErrorCouldBeMadeFromIt) {
  auto make = [](bool ok) -> Result<std::string> {
    if (!ok) return Error("no");
    return std::string("yes");
  };
  ASSERT_TRUE(make(true));
  EXPECT_EQ(*make(true), "yes");
  EXPECT_EQ(make(false).error().Text(), "no");
  EXPECT_EQ(make(false).value_or("fallback"), "fallback");
  // A named result must still give up its value through value_or, not just the temporaries above.
  Result<std::string> kept = make(true);
  EXPECT_EQ(kept.value_or("fallback"), "yes");
}

}  // namespace
}  // namespace tarnwick
