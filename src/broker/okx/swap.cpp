#include "broker/okx/swap.h"

#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "broker/okx/inverse.h"
#include "net/url.h"

namespace zelvor::broker::okx {

OKXOption WithOKXDemo(bool on) { return OKXConnectorCore::DemoOption<OKXConnector>(on); }

OKXOption WithOKXHTTPClient(std::shared_ptr<const net::Client> client) {
  return OKXConnectorCore::HTTPClientOption<OKXConnector>(std::move(client));
}

OKXOption withOKXClock(const ReadbackClock* clock) {
  return OKXConnectorCore::ClockOption<OKXConnector>(clock);
}

OKXConnector::OKXConnector()
    : OKXConnectorCore(OKXProduct{
          .variant = RestClient::Variant::kSwap,
          .tdMode = "cross",
          .currency = "USDT",
          .accountName = "OKX",
          .ordersInstType = "SWAP",
          .positionsInstType = "SWAP",
          .positionKind = "a linear USDT swap",
          .rulePrefix = "okx",
          .optionsWhere = "the swap connector",
          .readsOrder = "keys an order",
          .venueTimes = true,
          .hedgeAdvice = ". Switch Position Mode to Net mode in OKX settings (only possible with "
                         "no open positions or orders), then retry",
          .wrapsConfigParse = true,
          .skipsUnavailableRows = true}) {}

std::shared_ptr<OKXConnector> newOKXConnector(std::string apiKey, std::string apiSecret,
                                              std::string passphrase, std::string baseURL,
                                              const std::vector<OKXOption>& options) {
  return OKXConnectorCore::Built<OKXConnector>(std::move(apiKey), std::move(apiSecret),
                                               std::move(passphrase), std::move(baseURL), options);
}

base::Result<std::shared_ptr<OKXConnector>> NewOKXConnector(std::string apiKey,
                                                            std::string apiSecret,
                                                            std::string passphrase,
                                                            std::string baseURL,
                                                            const std::vector<OKXOption>& options) {
  if (auto ok = okxRequireCredentials(apiKey, apiSecret, passphrase, "okx"); !ok) {
    return base::Unexpected(ok.error());
  }
  return newOKXConnector(std::move(apiKey), std::move(apiSecret), std::move(passphrase),
                         std::move(baseURL), options);
}

std::shared_ptr<OKXConnector> NewOKXPublicConnector(std::string baseURL,
                                                    const std::vector<OKXOption>& options) {
  return newOKXConnector("", "", "", std::move(baseURL), options);
}

base::Result<ConnectorPtr> CreateOKXConnector(const ConnectorFactory& factory,
                                              const ConnectionConfig& cfg) {
  return okxCreateConnector(factory, cfg, WithOKXHTTPClient, WithOKXDemo, std::vector<OKXOption>{},
                            NewOKXConnector);
}

base::Result<std::string> OKXConnector::instIDOf(std::string_view symbol) const {
  return okxInstID(symbol);
}

std::optional<std::string> OKXConnector::symbolOf(std::string_view instID) const {
  return okxPlatformSymbol(instID);
}

base::Result<OKXInstrument> OKXConnector::instrumentOf(const base::Context& ctx,
                                                       const std::string& id) const {
  return instrument(ctx, rest(), id);
}

base::Result<void> OKXConnector::beforeOrder(const base::Context& ctx) const {
  // A configuration that cannot be read does not hold the order back: the venue itself
  // refuses a net-mode order on a hedge-mode account.
  if (auto cfg = accountConfig(ctx)) return refuseHedge(*cfg);
  return {};
}

bool OKXConnector::positionRow(const std::string& instID) const {
  // One OKX account holds both swap kinds; the inverse connection reads the coin-margined
  // rows, and one of them must not blind this connection to its own positions. A row of any
  // other kind fails the listing.
  return !okxInversePlatformSymbol(instID);
}

base::Result<AccountInfo> OKXConnector::GetAccountInfo(const base::Context& ctx) {
  // The position mode is the account's, read beside the balance.
  auto cfg = accountConfig(ctx);
  if (!cfg) return base::Unexpected(base::Errorf("get account info: %w", cfg.error()));
  auto info = OKXConnectorCore::GetAccountInfo(ctx);
  if (info && base::EqualFold(cfg->PosMode, "long_short_mode")) info->PositionMode = "hedge";
  return info;
}

base::Result<std::optional<Position>> OKXConnector::GetPosition(const base::Context& ctx,
                                                                const std::string& symbol) {
  // The venue lists one instrument's position on request.
  auto id = okxInstID(symbol);
  if (!id) return base::Unexpected(id.error());
  auto rows = getRows<okxPosition>(
      ctx, "/api/v5/account/positions?instType=SWAP&instId=" + net::QueryEscape(*id),
      "get position", "positions");
  if (!rows) return base::Unexpected(rows.error());
  for (const auto& row : *rows) {
    if (row.InstID == *id) return toPosition(ctx, row);
  }
  return std::optional<Position>();
}

base::Result<ExchangeOrderStatus> OKXConnector::orderState(const base::Context& ctx,
                                                           const std::string& instID,
                                                           const std::string& ordID,
                                                           const OKXInstrument& inst) const {
  // An unreadable or empty answer is told apart here, and the state names the symbol of the
  // instrument the row carries.
  auto data = orderAnswer(ctx, instID, ordID);
  if (!data) return base::Unexpected(data.error());
  auto rows = base::json::Unmarshal<std::vector<okxOrderRow>>(*data);
  if (!rows) return base::Unexpected(base::Errorf("okx: parse order: %w", rows.error()));
  if (rows->empty()) return base::Unexpected(base::Errorf("okx: order %s not found", ordID));
  if (base::Error other = AnswerForAnotherOrder("okx", ordID, rows->front().OrdID)) {
    return base::Unexpected(other);
  }
  return okxOrderStateFrom(rows->front(), sizeOf(inst),
                           okxPlatformSymbol(rows->front().InstID).value_or(""));
}

base::Result<liquidity::FetchedBook> OKXConnector::FetchBook(const base::Context& ctx,
                                                             const std::string& symbol) {
  return instrumentBook(ctx, symbol);
}

}  // namespace zelvor::broker::okx
