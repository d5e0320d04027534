/*
 * Checks the error tree on small hand-built examples: nil handling, search by identity and by
 * detail type, removal of a cause, joining, and use as the failure side of a Result. Two
 * file-level sentinels with equal text let the tests tell identity from text.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace zelvor::base {
namespace error_test {

const Error ErrSentinel = NewError("sentinel");
const Error ErrOther = NewError("sentinel");  // same text, different identity

struct RefusalDetail {
  std::string symbol;
  int code = 0;
  std::string Text() const { return Sprintf("refused %s (%d)", symbol, code); }
};

TEST(ErrorTest, NilAndText) {
  Error nil;
  EXPECT_FALSE(nil);
  EXPECT_TRUE(nil.IsNil());
  EXPECT_EQ(nil.Text(), "<nil>");
  EXPECT_TRUE(ErrSentinel);
  EXPECT_EQ(ErrSentinel.Text(), "sentinel");
}

TEST(ErrorTest, IsWalksTheWholeTreeByIdentity) {
  // The sentinel lies four wraps below outer: outer, top, left, typed, sentinel. typed takes its
  // text from the detail alone, so the sentinel is found by Is but does not appear in the message
  // checked below.
  Error typed = NewTypedError(RefusalDetail{"BTCUSDT", 7}, {ErrSentinel});
  Error left = Errorf("left: %w", typed);
  Error right = Errorf("right: %w", NewError("plain"));
  Error top = Errorf("top: %w and %w", left, right);
  Error outer = Errorf("outer: %w", top);

  EXPECT_EQ(outer.Text(), "outer: top: left: refused BTCUSDT (7) and right: plain");
  EXPECT_TRUE(Is(outer, ErrSentinel));
  EXPECT_FALSE(Is(outer, ErrOther)) << "equal texts are not the same error";
  EXPECT_TRUE(Is(outer, top));
  EXPECT_FALSE(Is(Error(), ErrSentinel));
  // A nil target matches only a nil error, so a failure never counts as containing nil.
  EXPECT_TRUE(Is(Error(), Error()));
  EXPECT_FALSE(Is(outer, Error()));

  const RefusalDetail* d = As<RefusalDetail>(outer);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->symbol, "BTCUSDT");
  EXPECT_EQ(d->code, 7);
  EXPECT_EQ(As<int>(outer), nullptr);
  EXPECT_EQ(As<RefusalDetail>(right), nullptr);
}

TEST(ErrorTest, WithoutDropsOneCauseAndKeepsTheRest) {
  const Error kept = NewError("kept");
  Error typed = NewTypedError(RefusalDetail{"BTCUSDT", 7}, {ErrSentinel, kept});
  Error untouched = Errorf("right: %w", ErrOther);
  Error outer = Errorf("outer: %w and %w", Errorf("left: %w", typed), untouched);

  Error stripped = Without(outer, ErrSentinel);
  EXPECT_EQ(stripped.Text(), outer.Text());
  EXPECT_FALSE(Is(stripped, ErrSentinel));
  EXPECT_TRUE(Is(stripped, kept));
  EXPECT_TRUE(Is(stripped, untouched)) << "a branch without the target is shared, not copied";
  const RefusalDetail* d = As<RefusalDetail>(stripped);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->code, 7);
  EXPECT_TRUE(Is(outer, ErrSentinel)) << "the original is unchanged";

  // With nothing to remove, the very same node comes back. Removing an error from itself has to
  // make a new node with the old text, since the old node is the target.
  EXPECT_TRUE(Without(untouched, ErrSentinel).SameAs(untouched));
  Error alone = Without(ErrSentinel, ErrSentinel);
  EXPECT_EQ(alone.Text(), "sentinel");
  EXPECT_FALSE(Is(alone, ErrSentinel));
  EXPECT_FALSE(Without(Error(), ErrSentinel));
}

TEST(ErrorTest, JoinDropsNils) {
  EXPECT_FALSE(Join({Error(), Error()}));
  // The nil in the middle leaves no blank line.
  Error j = Join({NewError("one"), Error(), ErrSentinel});
  EXPECT_EQ(j.Text(), "one\nsentinel");
  EXPECT_TRUE(Is(j, ErrSentinel));
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  auto half = [](int x) -> Result<int> {
    // 3 % 2 is 1, so half(3) takes the failure path; half(4) yields 2.
    if (x % 2 != 0) return Unexpected(Errorf("half of %d: %w", x, ErrSentinel));
    return x / 2;
  };
  ASSERT_TRUE(half(4));
  EXPECT_EQ(*half(4), 2);
  auto r = half(3);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrSentinel));
  EXPECT_EQ(r.error().Text(), "half of 3: sentinel");
}

}  // namespace error_test
}  // namespace zelvor::base
