// OpenAIProvider: the Provider that speaks the OpenAI Chat Completions API, for OpenAI itself
// and for any compatible endpoint the user names by base URL and model ("byok").
//
// Messages go out unchanged, system messages included; a request with tools forces a call
// ("tool_choice" "required") and the first tool call's arguments become the answer's content.
// Some compatible endpoints answer a plain request with a server-sent event stream: Complete
// folds such a body into one ordinary answer first, so callers see the same Response either
// way. The API key goes only into the bearer header; failure texts never carry it.
//
// Thread-safety: immutable after construction; Complete and Health may run concurrently.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/provider.h"
#include "llm/stream.h"

namespace zelvor::llm {

inline constexpr std::string_view kOpenAIBaseURL = "https://api.openai.com";

class OpenAIProvider;
using OpenAIOption = std::function<void(OpenAIProvider&)>;

// On the request core (ProviderCore) it adds the Chat Completions API's bearer header and
// shapes, its name and its price list.
class OpenAIProvider final : public ProviderCore {
 public:
  base::Result<Response> Complete(const base::Context& ctx, const Request& req) const override;
  base::Result<void> Health(const base::Context& ctx) const override;
  std::vector<std::string> Models() const override { return models_; }
  std::string Name() const override { return name_; }
  std::vector<llm::Pricing> Pricing() const override { return pricing_; }

  // Asks for an event stream and hands each text or tool-argument piece to out; an endpoint
  // that answers with a plain body is read as one piece. Each failure is also offered once on
  // out, without waiting. Not part of Provider.
  base::Result<Response> CompleteStream(const base::Context& ctx, const Request& req,
                                        DeltaChannel& out) const;

  // The address every completion is posted to: "/v1/chat/completions" under the base URL,
  // written with or without its "/v1" (APIURL).
  std::string ChatURL() const;

 private:
  friend OpenAIProvider NewOpenAIProvider(std::string api_key, std::vector<OpenAIOption> options);
  friend OpenAIProvider NewOpenAICompatProvider(std::string name, std::string api_key,
                                                std::string base_url, std::string default_model,
                                                std::vector<llm::Pricing> pricing,
                                                std::vector<OpenAIOption> options);
  OpenAIProvider(std::string name, std::string api_key, std::string base_url, std::string model,
                 std::vector<llm::Pricing> pricing, std::vector<std::string> models);

  // The key as a bearer token.
  void authorize(net::Headers& headers) const override;
  base::Result<std::string> encodeBody(const Request& req, bool stream) const;
  // An API path under the base URL; a base an earlier preset stored is read as the base that
  // replaced it.
  std::string apiURL(std::string_view versioned_path) const;

  std::string name_;
  std::vector<llm::Pricing> pricing_;
  std::vector<std::string> models_;
};

// The provider "openai" with its public host, default model "gpt-4o" and its list prices.
OpenAIProvider NewOpenAIProvider(std::string api_key, std::vector<OpenAIOption> options = {});
// A provider for a compatible endpoint; nothing is checked. Models lists the price rows'
// models, with a default model not among them put first.
OpenAIProvider NewOpenAICompatProvider(std::string name, std::string api_key, std::string base_url,
                                       std::string default_model, std::vector<llm::Pricing> pricing,
                                       std::vector<OpenAIOption> options = {});
OpenAIOption WithOpenAIHTTPClient(net::Client client);
OpenAIOption WithOpenAIModel(std::string model);
// The API paths go under it, whether or not it ends in "/v1" (APIURL).
OpenAIOption WithOpenAIBaseURL(std::string base_url);

// Whether an answer body is a server-sent event stream: after leading blanks, tabs and line
// breaks it is at least five bytes and begins with "data:".
bool IsSSEBody(std::string_view body);

}  // namespace zelvor::llm
