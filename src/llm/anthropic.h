// AnthropicProvider: the Provider that speaks the Anthropic Messages API.
//
// System messages travel in the body's "system" field (the last one wins); a request with
// tools forces the model to call one ("tool_choice" {"type": "any"}), and the forced tool's
// input comes back both as the answer's content and as its tool call. The API key goes only
// into the "x-api-key" header; failure texts never carry it.
//
// Thread-safety: immutable after construction; Complete and Health may run concurrently.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "llm/provider.h"
#include "llm/stream.h"

namespace zelvor::llm {

inline constexpr std::string_view kAnthropicBaseURL = "https://api.anthropic.com";
inline constexpr std::string_view kAnthropicVersion = "2023-06-01";

class AnthropicProvider;
using AnthropicOption = std::function<void(AnthropicProvider&)>;

// On the request core (ProviderCore) it adds the Messages API's headers and shapes.
class AnthropicProvider final : public ProviderCore {
 public:
  base::Result<Response> Complete(const base::Context& ctx, const Request& req) const override;
  base::Result<void> Health(const base::Context& ctx) const override;
  std::vector<std::string> Models() const override;
  std::string Name() const override { return "anthropic"; }
  std::vector<llm::Pricing> Pricing() const override;

  // Asks for an event stream and hands each text or tool-input piece to out as it is read;
  // the forced tool's input arrives as the Response's content, with no tool calls. Each
  // failure is also offered once on out, without waiting. Not part of Provider.
  base::Result<Response> CompleteStream(const base::Context& ctx, const Request& req,
                                        DeltaChannel& out) const;

  // The address every request is sent to: "/v1/messages" under the base URL, written with or
  // without its "/v1" (APIURL).
  std::string MessagesURL() const { return APIURL(baseURL_, "/v1/messages"); }

 private:
  friend AnthropicProvider NewAnthropicProvider(std::string api_key,
                                                std::vector<AnthropicOption> options);
  explicit AnthropicProvider(std::string api_key);

  // The key, and the API version every request names.
  void authorize(net::Headers& headers) const override;
  base::Result<std::string> encodeBody(const Request& req, bool stream) const;
};

// The key is kept exactly as given (an empty one is accepted; Health then refuses it).
AnthropicProvider NewAnthropicProvider(std::string api_key,
                                       std::vector<AnthropicOption> options = {});
AnthropicOption WithAnthropicHTTPClient(net::Client client);
AnthropicOption WithAnthropicModel(std::string model);
// The API paths go under it, whether or not it ends in "/v1" (APIURL).
AnthropicOption WithAnthropicBaseURL(std::string base_url);

}  // namespace zelvor::llm
