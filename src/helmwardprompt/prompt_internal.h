// Texts shared by the position and option exit prompts. Constants only; thread-safe.
#pragma once

#include <string_view>

namespace zelvor::helmwardprompt {

// The framing every exit prompt puts before its figures. No format verbs.
inline constexpr std::string_view kConstraints =
    "IMPORTANT CONSTRAINTS:\n"
    "- You are an analytical tool, NOT a financial advisor\n"
    "- NEVER use \"I recommend\", \"you should buy/sell\", \"I suggest\", \"my advice\"\n"
    "- Use neutral language: \"the data suggests\", \"analysis indicates\", \"signals point to\"\n"
    "- Frame all output as informational analysis, not actionable advice\n";

}  // namespace zelvor::helmwardprompt
