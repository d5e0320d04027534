#include "testing/fake_ai.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"

namespace zelvor::testing {

namespace {

using base::json::Quote;

net::Response jsonResponse(int status, std::string body) {
  return Answer::JSON(status, std::move(body)).AsResponse();
}

std::string usageText(int prompt, int completion, int cached) {
  std::string s = base::Sprintf(R"({"prompt_tokens":%d,"completion_tokens":%d,"total_tokens":%d)",
                                prompt, completion, prompt + completion);
  if (cached >= 0) s += base::Sprintf(R"(,"prompt_tokens_details":{"cached_tokens":%d})", cached);
  return s + "}";
}

std::string schemaFault(std::string_view name, const base::json::Value* schema) {
  if (schema == nullptr || !schema->IsObject()) {
    return base::Sprintf("tool %q: the schema is not an object", name);
  }
  const base::json::Value* type = schema->Get("type");
  if (type == nullptr || type->AsString().value_or("") != "object") {
    return base::Sprintf("tool %q: the schema's type is not \"object\"", name);
  }
  const base::json::Value* extra = schema->Get("additionalProperties");
  if (extra == nullptr || !extra->IsBool() || extra->AsBool().value_or(true)) {
    return base::Sprintf("tool %q: additionalProperties must be false", name);
  }
  const base::json::Value* props = schema->Get("properties");
  const base::json::Value* required = schema->Get("required");
  if (props == nullptr || !props->IsObject() || required == nullptr || !required->IsArray()) {
    return base::Sprintf("tool %q: properties and required must both be given", name);
  }
  std::vector<std::string> listed;
  for (const base::json::Value& r : required->Items()) listed.push_back(r.AsString().value_or(""));
  for (const std::string& key : props->Keys()) {
    if (std::find(listed.begin(), listed.end(), key) == listed.end()) {
      return base::Sprintf("tool %q: property %q is not required", name, key);
    }
  }
  if (listed.size() != props->Keys().size()) {
    return base::Sprintf("tool %q: required names a property that is not defined", name);
  }
  return "";
}

}  // namespace

std::string StrictToolFault(std::string_view body) {
  base::Result<base::json::Value> v = base::json::Parse(body);
  if (!v || !v->IsObject()) return "the request body is not a JSON object";
  const base::json::Value* tools = v->Get("tools");
  if (tools == nullptr) return "";
  for (const base::json::Value& tool : tools->Items()) {
    const base::json::Value* fn = tool.Get("function");
    const base::json::Value* holder = fn != nullptr ? fn : &tool;
    const base::json::Value* name = holder->Get("name");
    const std::string n = name != nullptr ? name->AsString().value_or("") : "";
    std::string fault = schemaFault(n, holder->Get(fn != nullptr ? "parameters" : "input_schema"));
    if (!fault.empty()) return fault;
  }
  return "";
}

base::Result<std::unique_ptr<FakeAI>> FakeAI::Start(FakeAIOptions options) {
  ScriptedServerOptions so;
  so.addr = options.addr;
  std::unique_ptr<FakeAI> ai(new FakeAI(std::move(options)));
  ai->messages_ = Answer::JSON(200, AnthropicMessageBody({FakeAITextBlock("ok")}));
  ai->chat_ = Answer::JSON(200, OpenAIChatBody({.content = "ok"}));
  auto server = ScriptedServer::Start(std::move(so));
  if (!server) return base::Unexpected(server.error());
  ai->server_ = std::move(*server);
  FakeAI* self = ai.get();
  ai->server_->Route("POST", kFakeAIMessagesPath,
                     [self](const net::HandlerContext&, const net::Request& req) {
                       return self->serveMessages(req);
                     });
  // The Messages API has no GET: a known key gets 405, which the key check counts as healthy.
  ai->server_->Route(
      "GET", kFakeAIMessagesPath, [self](const net::HandlerContext&, const net::Request& req) {
        if (req.headers.Get("x-api-key") != self->options_.api_key) {
          return jsonResponse(401, AnthropicErrorBody("authentication_error", "invalid x-api-key"));
        }
        return jsonResponse(405, AnthropicErrorBody("invalid_request_error", "Method Not Allowed"));
      });
  ai->server_->Route(
      "POST", kFakeAIChatPath,
      [self](const net::HandlerContext&, const net::Request& req) { return self->serveChat(req); });
  ai->server_->Route(
      "GET", kFakeAIModelsPath, [self](const net::HandlerContext&, const net::Request& req) {
        if (req.headers.Get("Authorization") != "Bearer " + self->options_.api_key) {
          return jsonResponse(
              401, OpenAIErrorBody("Incorrect API key provided.", "invalid_request_error"));
        }
        return jsonResponse(200, R"({"object":"list","data":[{"id":"gpt-4o","object":"model"}]})");
      });
  return ai;
}

std::string FakeAI::URL() const { return server_->URL(); }

void FakeAI::AnswerMessages(Answer answer) {
  std::lock_guard lock(mu_);
  messages_ = std::move(answer);
}

void FakeAI::AnswerChat(Answer answer) {
  std::lock_guard lock(mu_);
  chat_ = std::move(answer);
}

net::Response FakeAI::serveMessages(const net::Request& req) {
  if (req.headers.Get("x-api-key") != options_.api_key) {
    return jsonResponse(401, AnthropicErrorBody("authentication_error", "invalid x-api-key"));
  }
  if (options_.strict_tools) {
    if (std::string fault = StrictToolFault(req.body); !fault.empty()) {
      return jsonResponse(400, AnthropicErrorBody("invalid_request_error", fault));
    }
  }
  std::lock_guard lock(mu_);
  return messages_.AsResponse();
}

net::Response FakeAI::serveChat(const net::Request& req) {
  if (req.headers.Get("Authorization") != "Bearer " + options_.api_key) {
    return jsonResponse(401,
                        OpenAIErrorBody("Incorrect API key provided.", "invalid_request_error"));
  }
  if (options_.strict_tools) {
    if (std::string fault = StrictToolFault(req.body); !fault.empty()) {
      return jsonResponse(400, OpenAIErrorBody(fault, "invalid_request_error"));
    }
  }
  std::lock_guard lock(mu_);
  return chat_.AsResponse();
}

FakeAIBlock FakeAITextBlock(std::string text) {
  return FakeAIBlock{.type = "text", .text = std::move(text)};
}

FakeAIBlock FakeAIToolUseBlock(std::string id, std::string name, std::string input_json) {
  return FakeAIBlock{.type = "tool_use",
                     .id = std::move(id),
                     .name = std::move(name),
                     .input_json = std::move(input_json)};
}

std::string AnthropicMessageBody(const std::vector<FakeAIBlock>& blocks, std::string_view model,
                                 std::string_view stop_reason, int input_tokens,
                                 int output_tokens) {
  std::string content;
  for (const FakeAIBlock& b : blocks) {
    if (!content.empty()) content += ",";
    if (b.type == "tool_use") {
      content += base::Sprintf(R"({"type":"tool_use","id":%s,"name":%s,"input":%s})", Quote(b.id),
                               Quote(b.name), b.input_json);
    } else {
      content += base::Sprintf(R"({"type":%s,"text":%s})", Quote(b.type), Quote(b.text));
    }
  }
  return base::Sprintf(
      R"({"id":"msg_fake","type":"message","role":"assistant","content":[%s],"model":%s,)"
      R"("stop_reason":%s,"stop_sequence":null,"usage":{"input_tokens":%d,"output_tokens":%d}})",
      content, Quote(model), Quote(stop_reason), input_tokens, output_tokens);
}

std::string AnthropicErrorBody(std::string_view type, std::string_view message) {
  return base::Sprintf(R"({"type":"error","error":{"type":%s,"message":%s}})", Quote(type),
                       Quote(message));
}

std::string AnthropicStreamBody(const std::vector<FakeAIStreamPiece>& pieces,
                                std::string_view model, std::string_view stop_reason,
                                int input_tokens, int output_tokens) {
  auto event = [](std::string_view type, const std::string& data) {
    return base::Sprintf("event: %s\ndata: %s\n\n", type, data);
  };
  const bool tool = !pieces.empty() && pieces.front().text.empty();
  std::string out =
      event("message_start",
            base::Sprintf(R"({"type":"message_start","message":{"id":"msg_fake","type":"message",)"
                          R"("role":"assistant","content":[],"model":%s,"stop_reason":null,)"
                          R"("usage":{"input_tokens":%d,"output_tokens":1}}})",
                          Quote(model), input_tokens));
  out += event("content_block_start",
               tool ? R"({"type":"content_block_start","index":0,"content_block":{"type":)"
                      R"("tool_use","id":"toolu_fake","name":"verdict","input":{}}})"
                    : R"({"type":"content_block_start","index":0,"content_block":{"type":)"
                      R"("text","text":""}})");
  out += event("ping", R"({"type": "ping"})");
  for (const FakeAIStreamPiece& p : pieces) {
    out +=
        event("content_block_delta",
              p.text.empty() ? base::Sprintf(R"({"type":"content_block_delta","index":0,"delta":)"
                                             R"({"type":"input_json_delta","partial_json":%s}})",
                                             Quote(p.partial_json))
                             : base::Sprintf(R"({"type":"content_block_delta","index":0,"delta":)"
                                             R"({"type":"text_delta","text":%s}})",
                                             Quote(p.text)));
  }
  out += event("content_block_stop", R"({"type":"content_block_stop","index":0})");
  out +=
      event("message_delta", base::Sprintf(R"({"type":"message_delta","delta":{"stop_reason":%s,)"
                                           R"("stop_sequence":null},"usage":{"output_tokens":%d}})",
                                           Quote(stop_reason), output_tokens));
  out += event("message_stop", R"({"type":"message_stop"})");
  return out;
}

std::string OpenAIChatBody(const FakeAIChatAnswer& a) {
  std::string choices;
  if (!a.no_choices) {
    std::string message = R"({"role":"assistant","content":)";
    message += a.content.empty() && !a.tool_calls.empty() ? "null" : Quote(a.content);
    if (!a.reasoning_content.empty()) {
      message += R"(,"reasoning_content":)" + Quote(a.reasoning_content);
    }
    if (!a.tool_calls.empty()) {
      std::string calls;
      for (const FakeAIToolCall& tc : a.tool_calls) {
        if (!calls.empty()) calls += ",";
        calls +=
            base::Sprintf(R"({"id":%s,"type":"function","function":{"name":%s,"arguments":%s}})",
                          Quote(tc.id), Quote(tc.name), Quote(tc.arguments));
      }
      message += R"(,"tool_calls":[)" + calls + "]";
    }
    message += "}";
    choices = base::Sprintf(R"({"index":0,"message":%s,"finish_reason":%s})", message,
                            Quote(a.finish_reason));
  }
  return base::Sprintf(
      R"({"id":"chatcmpl-fake","object":"chat.completion","created":1765700000,"model":%s,)"
      R"("choices":[%s],"usage":%s})",
      Quote(a.model), choices, usageText(a.prompt_tokens, a.completion_tokens, a.cached_tokens));
}

std::string OpenAIErrorBody(std::string_view message, std::string_view type) {
  return base::Sprintf(R"({"error":{"message":%s,"type":%s,"code":null}})", Quote(message),
                       Quote(type));
}

std::string OpenAIStreamBody(const std::vector<FakeAIChunk>& chunks) {
  std::string out;
  for (const FakeAIChunk& c : chunks) {
    std::string delta;
    auto add = [&delta](std::string_view key, const std::string& value) {
      if (value.empty()) return;
      if (!delta.empty()) delta += ",";
      delta += Quote(key) + ":" + Quote(value);
    };
    add("content", c.content);
    add("reasoning_content", c.reasoning_content);
    if (!c.tool_calls.empty()) {
      std::string calls;
      for (const FakeAIToolFragment& f : c.tool_calls) {
        if (!calls.empty()) calls += ",";
        std::string fn;
        if (!f.name.empty()) fn += R"("name":)" + Quote(f.name);
        if (!fn.empty()) fn += ",";
        fn += R"("arguments":)" + Quote(f.arguments);
        calls += base::Sprintf(R"({"index":%d,)", f.index);
        if (!f.id.empty()) calls += R"("id":)" + Quote(f.id) + R"(,"type":"function",)";
        calls += R"("function":{)" + fn + "}}";
      }
      if (!delta.empty()) delta += ",";
      delta += R"("tool_calls":[)" + calls + "]";
    }
    std::string chunk = base::Sprintf(R"({"id":%s,"object":"chat.completion.chunk")", Quote(c.id));
    if (!c.model.empty()) chunk += R"(,"model":)" + Quote(c.model);
    chunk += base::Sprintf(R"(,"choices":[{"index":0,"delta":{%s},"finish_reason":%s}])", delta,
                           c.finish_reason.empty() ? "null" : Quote(c.finish_reason));
    if (c.prompt_tokens >= 0) {
      chunk += R"(,"usage":)" + usageText(c.prompt_tokens, c.completion_tokens, c.cached_tokens);
    }
    chunk += "}";
    out += "data: " + chunk + "\n\n";
  }
  out += "data: [DONE]\n\n";
  return out;
}

Answer EventStream(std::string body) {
  Answer a;
  a.status = 200;
  a.headers.Set("Content-Type", "text/event-stream");
  a.body = std::move(body);
  return a;
}

}  // namespace zelvor::testing
