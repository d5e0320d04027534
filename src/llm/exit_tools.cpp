/*
 * Holds two JSON Schemas as string constants and wraps each in a Tool that is built once and
 * handed out by reference. When such a Tool is put in a request, the providers send the name,
 * description and schema to the model, and the schema's shape is what the model's arguments are
 * meant to follow. The descriptions inside the schemas are therefore instructions to the model,
 * and changing their wording can change its answers.
 */
#include "llm/exit_tools.h"

#include <string>

namespace zelvor::llm {
namespace {

// Adjacent raw literals are joined into one string, one property per piece, so each piece must
// carry its own trailing comma and the last property also closes the "properties" object. A raw
// literal ends at the first closing parenthesis followed directly by a double quote, so a
// description must not end in a closing parenthesis. A new property has to be added to "required"
// too, which now names all eight. Despite its name, close_percentage is a fraction: 0.25 closes a
// quarter of the position.
constexpr const char* kExitSchema =
    R"({"type":"object","properties":{)"
    R"("assessment":{"type":"string","enum":["take_profit","partial_tp","hold"],"description":"Exit evaluation decision. take_profit: close the full position (use close_percentage=1.0). partial_tp: close a portion of the position. hold: keep the position open despite drawdown."},)"
    R"("close_percentage":{"type":"number","minimum":0.0,"maximum":1.0,"description":"Fraction of position to close (0.0-1.0). Use 0.0 for hold, 1.0 for full close, 0.1-0.9 for partial close."},)"
    R"("confidence":{"type":"number","minimum":0.05,"maximum":0.95,"description":"Confidence score between 0.05 and 0.95. Higher values indicate stronger conviction in the assessment."},)"
    R"("reasoning":{"type":"string","minLength":50,"maxLength":500,"description":"2-4 sentence explanation of the exit evaluation, incorporating peak profit drawdown analysis and market context"},)"
    R"("market_direction":{"type":"string","enum":["bullish","bearish","sideways"],"description":"Expected market direction"},)"
    R"("key_factors":{"type":"array","items":{"type":"string","minLength":5},"minItems":2,"maxItems":8,"description":"2-8 key factors supporting the exit evaluation"},)"
    R"("risks":{"type":"array","items":{"type":"string","minLength":5},"minItems":1,"maxItems":6,"description":"1-6 identified risk factors for holding or closing the position"},)"
    R"("time_sensitivity":{"type":"string","enum":["immediate","hours","days"],"description":"How urgently the exit decision should be acted upon"}},)"
    R"("required":["assessment","close_percentage","confidence","reasoning","market_direction","key_factors","risks","time_sensitivity"],)"
    R"("additionalProperties":false})";

// Same construction as kExitSchema, with two more properties, pnl_attribution and thesis_intact,
// which makes ten in "required". They make the model separate the cause of the current profit or
// loss from the question of whether the original idea still holds. The two schemas are independent
// strings, so a change to a shared property such as risks has to be made in both.
constexpr const char* kOptionsExitSchema =
    R"({"type":"object","properties":{)"
    R"("assessment":{"type":"string","enum":["take_profit","partial_tp","hold"],"description":"Exit decision. take_profit: close the full position (close_percentage=1.0). partial_tp: close a portion. hold: keep the position open. Remember the maximum loss is the premium already paid."},)"
    R"("close_percentage":{"type":"number","minimum":0.0,"maximum":1.0,"description":"Fraction of the position to close (0.0-1.0). Use 0.0 for hold, 1.0 for a full close."},)"
    R"("confidence":{"type":"number","minimum":0.05,"maximum":0.95,"description":"Confidence between 0.05 and 0.95."},)"
    R"("reasoning":{"type":"string","minLength":50,"maxLength":500,"description":"2-4 sentences. Must address theta burn and implied volatility explicitly, not only the direction of the underlying. If the prompt says a deterministic exit rule has fired, state whether the evidence supports acting on it or overriding it, and why -- the rule is a trigger for this review, not a verdict."},)"
    R"("pnl_attribution":{"type":"string","enum":["direction","volatility","time_decay","mixed"],"description":"What primarily explains the current P&L. direction: the underlying moved. volatility: implied vol expanded or crushed. time_decay: theta consumed the premium while the underlying went nowhere. mixed: no single dominant cause."},)"
    R"("thesis_intact":{"type":"boolean","description":"Whether the ORIGINAL directional thesis still holds, independent of the current P&L. A position down on theta alone can still have an intact thesis; a position up on a vol spike can have a broken one."},)"
    R"("market_direction":{"type":"string","enum":["bullish","bearish","sideways"],"description":"Expected direction of the UNDERLYING, not of the option premium."},)"
    R"("key_factors":{"type":"array","items":{"type":"string","minLength":5},"minItems":2,"maxItems":8,"description":"2-8 factors supporting the decision."},)"
    R"("risks":{"type":"array","items":{"type":"string","minLength":5},"minItems":1,"maxItems":6,"description":"1-6 risks of holding or closing."},)"
    R"("time_sensitivity":{"type":"string","enum":["immediate","hours","days"],"description":"How urgently to act. Weigh days-to-expiry: an option near expiry is time-sensitive by construction."}},)"
    R"("required":["assessment","close_percentage","confidence","reasoning","pnl_attribution","thesis_intact","market_direction","key_factors","risks","time_sensitivity"],)"
    R"("additionalProperties":false})";

}  // namespace

// The function-local static is built on the first call, and C++ guarantees that this happens once
// even if several threads arrive together. Later calls return the same object, so callers may keep
// the reference while the program runs.
const Tool& ProactiveExitTool() {
  static const Tool tool{
      .Name = "record_exit_evaluation",
      .Description =
          "Record the structured exit evaluation output for a position that is losing "
          "value from its peak profit.",
      .InputSchema = json::RawMessage(kExitSchema),
  };
  return tool;
}

// Follows the same build-once pattern as ProactiveExitTool. The distinct tool name lets a reader
// of the resulting tool call tell which of the two schemas its arguments follow.
const Tool& OptionsExitTool() {
  static const Tool tool{
      .Name = "record_options_exit_evaluation",
      .Description =
          "Record the structured exit evaluation for a LONG option position, "
          "attributing the current profit or loss to direction, volatility or time "
          "decay before deciding.",
      .InputSchema = json::RawMessage(kOptionsExitSchema),
  };
  return tool;
}

}  // namespace zelvor::llm
