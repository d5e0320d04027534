// Test helpers shared by the OKX connector tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <string_view>

#include "base/context.h"
#include "base/format.h"
#include "base/time.h"
#include "broker/verdicts.h"

namespace zelvor::broker::okx {

// Moves a fake clock instead of sleeping; onSleep, when set, runs at each wait first (it may
// cancel the context waited on).
class OKXFakeClock : public ReadbackClock {
 public:
  base::SteadyTime Now() const override { return start_ + elapsed_; }
  base::Result<void> Sleep(const base::Context& ctx, base::Duration d) const override {
    if (onSleep) onSleep();
    if (auto err = ctx.Err()) return base::Unexpected(err);
    elapsed_ += std::chrono::nanoseconds(d.Nanoseconds());
    return {};
  }
  std::function<void()> onSleep;

 private:
  base::SteadyTime start_ = std::chrono::steady_clock::time_point(std::chrono::hours(1000));
  mutable std::chrono::nanoseconds elapsed_{0};
};

// Each of good maps to want through toID; each of bad is refused, its text refusal formatted
// with the symbol.
template <class ToID>
void expectOKXSymbolsMap(ToID toID, std::initializer_list<const char*> good, std::string_view want,
                         std::initializer_list<const char*> bad, std::string_view refusal) {
  for (const char* s : good) {
    auto id = toID(s);
    ASSERT_TRUE(id) << s;
    EXPECT_EQ(*id, want) << s;
  }
  for (const char* s : bad) {
    auto id = toID(s);
    ASSERT_FALSE(id) << s;
    EXPECT_EQ(id.error().Text(), base::Sprintf(refusal, s));
  }
}

}  // namespace zelvor::broker::okx
