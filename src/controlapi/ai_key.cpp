// The AI key routes: the key's state with the provider presets, storing a key (which installs
// the AI gate at once), removing it, and a one-request key test. The key itself is never
// answered or logged.
#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "assess/assessor.h"
#include "base/json.h"
#include "base/strings.h"
#include "controlapi/local_api.h"
#include "net/url.h"
#include "settingsbackup/limits.h"
#include "timeutil/timeutil.h"
#include "vault/vault.h"

namespace zelvor::controlapi {
namespace {

struct llmCredentialsRequest {
  std::string provider;
  std::string apiKey;
  std::string model;
  std::string baseURL;
  double minConfidence = 0;
  static constexpr auto kJsonFields =
      std::make_tuple(base::json::Field("provider", &llmCredentialsRequest::provider),
                      base::json::Field("api_key", &llmCredentialsRequest::apiKey),
                      base::json::Field("model", &llmCredentialsRequest::model),
                      base::json::Field("base_url", &llmCredentialsRequest::baseURL),
                      base::json::Field("min_confidence", &llmCredentialsRequest::minConfidence));
};

// The choice the user interface shows: provider, model and base URL, never the key.
void setChoice(base::json::Value& doc, const vault::LLMCredentials& c) {
  doc.Set("provider", c.Provider);
  doc.Set("model", c.Model);
  doc.Set("base_url", c.BaseURL);
}

// The AI key is sent to the base URL with every review: only a web address may hold it, never
// a file or another scheme's target.
bool webBaseURL(std::string_view raw) {
  auto u = net::Url::Parse(raw);
  return u && (u->scheme == "http" || u->scheme == "https") && !u->Hostname().empty();
}

// A model's name is shown wherever the AI settings are and kept in the vault: it keeps the rule
// of every stored name (no control, format or separator character). Empty: the provider's own.
std::string modelNameProblem(std::string_view model) {
  if (model.empty()) return "";
  return settingsbackup::StoredIDProblem("model", model);
}

}  // namespace

base::Error aiChoiceRefusal(const vault::LLMCredentials& choice) {
  if (std::string problem = modelNameProblem(choice.Model); !problem.empty()) {
    return base::NewError(problem);
  }
  if (!choice.BaseURL.empty() && !webBaseURL(choice.BaseURL)) {
    return base::NewError("base_url must be an http:// or https:// address");
  }
  // The client is built as the gate would build it, with a stand-in key: New sends nothing.
  vault::LLMCredentials probe = choice;
  probe.APIKey = "choice-check";
  if (auto assessor = assess::New(probe); !assessor) return assessor.error();
  return base::Error();
}

std::vector<llmProviderPreset> llmPresets() {
  return {
      {.id = "novita",
       .label = "Novita (recommended)",
       .provider = "novita",
       .baseURL = "https://api.novita.ai/openai",
       .model = "deepseek/deepseek-v3.2",
       .needsBaseURL = false,
       .hint = "OpenAI-compatible endpoint. Create a key at novita.ai under Settings > Key "
               "Management and paste it here."},
      {.id = "anthropic",
       .label = "Anthropic",
       .provider = "anthropic",
       .model = "claude-sonnet-4-5",
       .needsBaseURL = false,
       .hint = "Create a key in the Anthropic Console (console.anthropic.com) under API Keys."},
      {.id = "openai",
       .label = "OpenAI",
       .provider = "openai",
       .model = "gpt-4o-mini",
       .needsBaseURL = false,
       .hint = "Create a key on platform.openai.com under API keys."},
      {.id = "custom",
       .label = "Custom (OpenAI-compatible)",
       .provider = "openai-compat",
       .needsBaseURL = true,
       .hint = "Any endpoint that speaks the OpenAI chat-completions API. A base URL is "
               "required."},
  };
}

double clampConfidence(double v) { return std::clamp(v, 0.05, 0.95); }

double localAPI::minConfidence() const {
  std::shared_lock lock(aiMu_);
  return minConfidence_;
}

void localAPI::setMinConfidence(double v) {
  std::unique_lock lock(aiMu_);
  minConfidence_ = v;
}

bool localAPI::aiKeyConfigured() const {
  return deps_.vault != nullptr && deps_.vault->LLM().has_value();
}

std::pair<bool, vault::KeyHealth> localAPI::aiKeyWorking() const {
  return protectionSaver().aiKeyWorking();
}

net::Response localAPI::handleLLMStatus(const net::HandlerContext&, const net::Request& req) {
  if (req.method != "GET") return plainError("method not allowed", 405);
  std::optional<vault::LLMCredentials> stored;
  if (deps_.vault != nullptr) stored = deps_.vault->LLM();
  const bool configured = stored.has_value();

  base::json::Value presets = base::json::Value::Array();
  for (const llmProviderPreset& p : llmPresets()) {
    auto v = base::json::ToValue(p);
    if (!v) return plainError("could not encode the answer", 500);
    presets.Push(std::move(*v));
  }
  base::json::Value doc = base::json::Value::Object();
  doc.Set("configured", configured);
  doc.Set("gate_active", deps_.gate != nullptr && deps_.gate->ManualGateEnabled());
  doc.Set("min_confidence", minConfidence());
  doc.Set("presets", std::move(presets));
  if (configured) {
    setChoice(doc, *stored);
  } else if (deps_.vault != nullptr) {
    if (auto choice = deps_.vault->LLMChoice(); choice && !choice->Provider.empty()) {
      setChoice(doc, *choice);
    }
  }
  bool working = false;
  if (auto* rec = dynamic_cast<keyHealthRecorder*>(deps_.gate.get()); rec != nullptr) {
    const vault::KeyHealth health = rec->KeyHealth();
    auto v = base::json::ToValue(health);
    if (!v) return plainError("could not encode the answer", 500);
    doc.Set("key_health", std::move(*v));
    working = configured && health.Working();
  }
  doc.Set("ai_key_working", working);
  return writeJSON(doc);
}

net::Response localAPI::handleSetLLMCredentials(const net::HandlerContext&,
                                                const net::Request& req) {
  if (req.method != "POST") return plainError("method not allowed", 405);
  if (deps_.vault == nullptr) return plainError("vault unavailable", 503);
  auto body = base::json::Unmarshal<llmCredentialsRequest>(req.body);
  if (!body) return plainError("bad request", 400);
  vault::LLMCredentials creds{
      .Provider = std::string(base::TrimSpace(body->provider)),
      .Model = std::string(base::TrimSpace(body->model)),
      .APIKey = std::string(base::TrimSpace(body->apiKey)),
      .BaseURL = std::string(base::TrimSpace(body->baseURL)),
  };
  if (creds.APIKey.empty()) return plainError("api_key is required", 400);
  // Stored in the vault, which is rewritten whole after every settings change.
  if (std::string problem = settingsbackup::CredentialValuesProblem({{"provider", creds.Provider},
                                                                     {"model", creds.Model},
                                                                     {"api_key", creds.APIKey},
                                                                     {"base_url", creds.BaseURL}});
      !problem.empty()) {
    return plainError(problem + ". Nothing was saved.", 400);
  }
  if (std::string problem = modelNameProblem(creds.Model); !problem.empty()) {
    return plainError(problem + ". Nothing was saved.", 400);
  }
  if (!creds.BaseURL.empty() && !webBaseURL(creds.BaseURL)) {
    return plainError("base_url must be an http:// or https:// address. Nothing was saved.", 400);
  }

  // The assessor that validates the request is the one installed, so nothing New refuses ever
  // reaches the vault. New sends no request.
  auto assessor = assess::New(creds);
  if (!assessor) return refuseWithReason(assessor.error(), "bad request");

  creds.MinConfidence =
      body->minConfidence > 0 ? clampConfidence(body->minConfidence) : minConfidence();
  if (auto r = deps_.vault->SetLLM(creds); !r) {
    logf("failed to store local LLM credentials: %v", r.error());
    return plainError("failed to store credentials", 500);
  }
  setMinConfidence(creds.MinConfidence);
  if (deps_.gate != nullptr) deps_.gate->SetGate(*assessor, creds.MinConfidence);
  logf("local AI gate enabled (provider=%s model=%s min_confidence=%.2f)", creds.Provider,
       creds.Model, creds.MinConfidence);
  writeRollingBackup("AI settings");

  base::json::Value doc = base::json::Value::Object();
  doc.Set("configured", true);
  doc.Set("gate_active", deps_.gate != nullptr);
  setChoice(doc, creds);
  doc.Set("min_confidence", creds.MinConfidence);
  return writeJSON(doc);
}

net::Response localAPI::handleRemoveLLMCredentials(const net::HandlerContext&,
                                                   const net::Request& req) {
  if (req.method != "POST" && req.method != "DELETE") {
    return plainError("method not allowed", 405);
  }
  if (deps_.vault == nullptr) return plainError("vault unavailable", 503);
  // With nothing stored there is nothing to remove: the vault is not rewritten, and no rolling
  // backup pushes an older one out.
  if (deps_.vault->LLMChoice()) {
    if (auto r = deps_.vault->ClearLLM(); !r) {
      logf("failed to clear local LLM credentials: %v", r.error());
      return plainError("failed to remove credentials", 500);
    }
    logf(
        "local AI key removed; manual verdicts and Helmward protection's exit review are off "
        "(fleet signals never used it)");
    writeRollingBackup("AI settings");
  }
  if (deps_.gate != nullptr) deps_.gate->SetGate(nullptr, minConfidence());
  base::json::Value doc = base::json::Value::Object();
  doc.Set("configured", false);
  doc.Set("gate_active", false);
  return writeJSON(doc);
}

net::Response localAPI::handleLLMTest(const net::HandlerContext& hc, const net::Request& req) {
  if (req.method != "POST") return plainError("method not allowed", 405);
  if (deps_.vault == nullptr) return plainError("vault unavailable", 503);
  auto stored = deps_.vault->LLM();
  if (!stored) {
    return plainError("no AI key is saved yet -- save one first, then test it", 400);
  }
  base::json::Value doc = base::json::Value::Object();
  auto assessor = assess::New(*stored);
  if (!assessor) {
    doc.Set("ok", false);
    doc.Set("provider", stored->Provider);
    doc.Set("model", stored->Model);
    doc.Set("error", assessor.error().Text());
    return writeJSON(doc);
  }
  // Where the probe goes is where every review goes: the user sees the address a base URL made
  // (without its query or password).
  if (std::string endpoint = (*assessor)->Endpoint(); !endpoint.empty()) {
    doc.Set("endpoint", net::RedactQuery(endpoint));
  }
  auto* rec = dynamic_cast<keyHealthRecorder*>(deps_.gate.get());
  // Read before the probe: a key replaced while it runs is never marked by it.
  const std::uint64_t generation = rec != nullptr ? rec->KeyGeneration() : 0;

  auto [ctx, cancel] = base::WithTimeout(hc.Ctx(), kLLMTestTimeout);
  const base::Time start = timeutil::Now();
  auto probed = (*assessor)->Probe(ctx);
  const base::Time end = timeutil::Now();
  cancel();
  const base::Error err = probed ? base::Error{} : probed.error();
  if (rec != nullptr) rec->RecordKeyHealth(generation, err, end);

  doc.Set("ok", !err);
  doc.Set("provider", stored->Provider);
  doc.Set("model", stored->Model);
  doc.Set("latency_ms", end.Sub(start).Milliseconds());
  if (err) {
    logf("local AI key test failed (provider=%s model=%s): %v", stored->Provider, stored->Model,
         err);
    doc.Set("error", err.Text());
  }
  return writeJSON(doc);
}

}  // namespace zelvor::controlapi
