// The records IG's dealing gateway and web site exchange with the IG client: accounts,
// positions, working orders, markets, prices, deals and their confirmations. JSON keys are the
// venue's own spellings; decoding ignores keys not listed and leaves missing ones (and nulls)
// at zero or empty, so a level the venue writes as null reads as 0.
//
// Three names repeat shared records of the broker module (OrderRequest, Position,
// AccountInfo); inside this namespace they mean IG's wire records.
//
// Plain values, copied freely between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"

namespace zelvor::broker::ig {

namespace igjson = base::json;

// The body of a new deal (POST /positions/otc). Keys are written in alphabetical order; the
// optional ones only when set.
struct OrderRequest {
  // Has no kOmitEmpty, so an unset code is still written, as an empty string. The codes an
  // instrument deals in are listed in Instrument::Currencies.
  std::string CurrencyCode;
  // Our own reference of the deal: the caller's client order id, so that a deal whose answer
  // was lost can be looked up by it.
  std::string DealReference;
  // The side of the deal lives here and not in the sign of Size, so a sale of 2 is "SELL" with
  // Size 2.
  std::string Direction;  // "BUY" or "SELL"
  std::string Epic;
  // Text of the market, not a date to parse. The FakeIGTest fixture's markets carry "-" here,
  // which is a value of its own and not the same as an empty string.
  std::string Expiry;
  // Written even when false. With false, a deal against the direction of one already open on the
  // epic nets against it; with true it opens beside it.
  bool ForceOpen = false;
  bool GuaranteedStop = false;
  std::optional<double> Level;  // the price of a "LIMIT" deal
  // A distance counts from the deal's opening level, while LimitLevel below is a price in itself.
  // They are separate keys, and whichever is unset stays out of the body. StopDistance and
  // StopLevel pair up in the same way.
  std::optional<double> LimitDistance;
  std::optional<double> LimitLevel;
  std::string OrderType;  // "MARKET" or "LIMIT"
  // Not an optional, so the default of 0 goes out as a size of 0 if the caller does not set it.
  double Size = 0;
  std::optional<double> StopDistance;
  // Optional, unlike the plain StopLevel of the records read back, where 0 stands for no stop.
  // Copying such a 0 in here makes the optional set and sends a stop at price 0; leave it unset
  // instead.
  std::optional<double> StopLevel;
  bool TrailingStop = false;
  std::optional<double> TrailingStopIncrement;
  // The order of this tuple gives the key order of the body, so a new field belongs at its
  // alphabetical place and not at the end. The tuple itself has to stay below the members: a
  // static member's initializer sees only what the class has declared so far.
  static constexpr auto kJsonFields = std::make_tuple(
      igjson::Field("currencyCode", &OrderRequest::CurrencyCode),
      igjson::Field("dealReference", &OrderRequest::DealReference, igjson::kOmitEmpty),
      igjson::Field("direction", &OrderRequest::Direction),
      igjson::Field("epic", &OrderRequest::Epic), igjson::Field("expiry", &OrderRequest::Expiry),
      igjson::Field("forceOpen", &OrderRequest::ForceOpen),
      igjson::Field("guaranteedStop", &OrderRequest::GuaranteedStop),
      igjson::Field("level", &OrderRequest::Level, igjson::kOmitEmpty),
      igjson::Field("limitDistance", &OrderRequest::LimitDistance, igjson::kOmitEmpty),
      igjson::Field("limitLevel", &OrderRequest::LimitLevel, igjson::kOmitEmpty),
      igjson::Field("orderType", &OrderRequest::OrderType),
      igjson::Field("size", &OrderRequest::Size),
      igjson::Field("stopDistance", &OrderRequest::StopDistance, igjson::kOmitEmpty),
      igjson::Field("stopLevel", &OrderRequest::StopLevel, igjson::kOmitEmpty),
      igjson::Field("trailingStop", &OrderRequest::TrailingStop),
      igjson::Field("trailingStopIncrement", &OrderRequest::TrailingStopIncrement,
                    igjson::kOmitEmpty));
};

// The answer to a new deal or a close: only the reference; the outcome is read with
// ConfirmDeal.
struct OrderResponse {
  // Names the confirmation to fetch: the fixture serves it under /confirms/ followed by this
  // value. Holding a reference does not mean that the deal was accepted.
  std::string DealReference;
  static constexpr auto kJsonFields =
      std::make_tuple(igjson::Field("dealReference", &OrderResponse::DealReference));
};

// One deal that a confirmation touched, with what happened to it. In the fixture's confirmation of
// a new deal the list holds that deal's own id with status "OPENED".
struct AffectedDeal {
  std::string DealID;
  std::string Status;
  static constexpr auto kJsonFields =
      std::make_tuple(igjson::Field("dealId", &AffectedDeal::DealID),
                      igjson::Field("status", &AffectedDeal::Status));
};

// The outcome of a deal, fetched by its reference after the order was sent. DealStatus is the
// verdict; the other fields do not replace it, since a rejected deal can come with an id, a size
// and a level too, as the fixture's confirmation() writes them whatever the status.
struct DealConfirmation {
  std::string DealID;
  std::string DealReference;
  std::string DealStatus;  // "ACCEPTED" or "REJECTED"
  // Explains DealStatus: the fixture pairs "SUCCESS" with an accepted deal and a code such as
  // "MARKET_CLOSED_WITH_EDITS" with a refused one.
  std::string Reason;
  // The state of the position, not the verdict on the request. The fixture writes "OPEN" here
  // beside a refused DealStatus as well, so a test for success must not look at this field.
  std::string Status;
  std::string Epic;
  std::string Direction;
  double Size = 0;
  // A value of 0 means that the answer gave no price, so it must not be booked as a fill at zero.
  double Level = 0;
  double StopLevel = 0;
  double LimitLevel = 0;
  std::vector<AffectedDeal> AffectedDeals;
  static constexpr auto kJsonFields =
      std::make_tuple(igjson::Field("dealId", &DealConfirmation::DealID),
                      igjson::Field("dealReference", &DealConfirmation::DealReference),
                      igjson::Field("dealStatus", &DealConfirmation::DealStatus),
                      igjson::Field("reason", &DealConfirmation::Reason),
                      igjson::Field("status", &DealConfirmation::Status),
                      igjson::Field("epic", &DealConfirmation::Epic),
                      igjson::Field("direction", &DealConfirmation::Direction),
                      igjson::Field("size", &DealConfirmation::Size),
                      igjson::Field("level", &DealConfirmation::Level),
                      igjson::Field("stopLevel", &DealConfirmation::StopLevel),
                      igjson::Field("limitLevel", &DealConfirmation::LimitLevel),
                      igjson::Field("affectedDeals", &DealConfirmation::AffectedDeals));
};

// Amounts of one account, in the currency named by AccountInfo::Currency, which has to travel with
// them as nothing in this record tells it.
struct Balance {
  double Total = 0;  // "balance"
  double Deposit = 0;
  double ProfitLoss = 0;
  double Available = 0;
  static constexpr auto kJsonFields = std::make_tuple(
      igjson::Field("balance", &Balance::Total), igjson::Field("deposit", &Balance::Deposit),
      igjson::Field("profitLoss", &Balance::ProfitLoss),
      igjson::Field("available", &Balance::Available));
};

// The member Balance has the same name as its type, so the type is written with its full
// namespace. The bare name would change its meaning halfway through the class, which compilers may
// reject.
struct AccountInfo {
  std::string AccountID;
  std::string AccountName;
  std::string AccountType;
  ::zelvor::broker::ig::Balance Balance;
  std::string Currency;
  std::string Status;
  // A missing key reads as false, so a list can hold no preferred account at all, and code that
  // picks one by this flag needs a fallback.
  bool Preferred = false;
  static constexpr auto kJsonFields =
      std::make_tuple(igjson::Field("accountId", &AccountInfo::AccountID),
                      igjson::Field("accountName", &AccountInfo::AccountName),
                      igjson::Field("accountType", &AccountInfo::AccountType),
                      igjson::Field("balance", &AccountInfo::Balance),
                      igjson::Field("currency", &AccountInfo::Currency),
                      igjson::Field("status", &AccountInfo::Status),
                      igjson::Field("preferred", &AccountInfo::Preferred));
};

// The venue wraps the array in an object, so this is the type to decode into and not a bare
// vector.
struct AccountsResponse {
  std::vector<AccountInfo> Accounts;
  static constexpr auto kJsonFields =
      std::make_tuple(igjson::Field("accounts", &AccountsResponse::Accounts));
};

// The web site's account answer: the same keys and meanings as the gateway's.
struct WebAccountDetails {
  std::vector<AccountInfo> Accounts;
  static constexpr auto kJsonFields =
      std::make_tuple(igjson::Field("accounts", &WebAccountDetails::Accounts));
};

// One open deal, not the net position of a market. An epic can have several rows, for example one
// deal of 2 and one of 1, and only DealID tells them apart. The epic itself is in the
// PositionMarket of the same row.
struct PositionData {
  std::string DealID;
  std::string Direction;
  double Size = 0;
  // An answer that names the opening price "level" leaves this at 0 and fills Level, so a reader
  // has to consider both. For example, {"level":1.0842} gives OpenLevel 0 and Level 1.0842.
  double OpenLevel = 0;
  // Version 2 of the positions answer names the opening price "level".
  double Level = 0;
  // A value of 0 means a deal without a stop: the fixture's positionRow writes null for a stop of
  // 0, and that null comes back as 0 here.
  double StopLevel = 0;
  double LimitLevel = 0;
  std::string Currency;
  // A number in this answer ("contractSize":1), while the market details send the same key as text
  // ("contractSize":"1"). That is why Instrument::ContractSize has another type.
  double ContractSize = 0;
  bool ControlledRisk = false;
  // Text such as "2026-01-02T10:00:00", without a zone suffix. Only the key says that it is UTC,
  // so a parser that assumes local time would shift it.
  std::string CreatedDateUTC;
  static constexpr auto kJsonFields =
      std::make_tuple(igjson::Field("dealId", &PositionData::DealID),
                      igjson::Field("direction", &PositionData::Direction),
                      igjson::Field("size", &PositionData::Size),
                      igjson::Field("openLevel", &PositionData::OpenLevel),
                      igjson::Field("level", &PositionData::Level),
                      igjson::Field("stopLevel", &PositionData::StopLevel),
                      igjson::Field("limitLevel", &PositionData::LimitLevel),
                      igjson::Field("currency", &PositionData::Currency),
                      igjson::Field("contractSize", &PositionData::ContractSize),
                      igjson::Field("controlledRisk", &PositionData::ControlledRisk),
                      igjson::Field("createdDateUTC", &PositionData::CreatedDateUTC));
};

struct PositionMarket {
  std::string InstrumentName;
  std::string Epic;
  double Bid = 0;
  double Offer = 0;
  double High = 0;
  double Low = 0;
  double NetChange = 0;
  double PercentageChange = 0;
  // A time of day without a date, such as "10:00:00". The age of the quote cannot be told from it
  // alone, above all around midnight.
  std::string UpdateTimeUTC;
  // The fixture uses "TRADEABLE" for an open market. A missing key reads as empty, so comparing
  // for equality with that word also treats an unknown status as not open.
  std::string MarketStatus;
  std::string Expiry;
  // Reads as 0 when the key is missing, so check it before dividing by it.
  std::int64_t ScalingFactor = 0;
  static constexpr auto kJsonFields = std::make_tuple(
      igjson::Field("instrumentName", &PositionMarket::InstrumentName),
      igjson::Field("epic", &PositionMarket::Epic), igjson::Field("bid", &PositionMarket::Bid),
      igjson::Field("offer", &PositionMarket::Offer), igjson::Field("high", &PositionMarket::High),
      igjson::Field("low", &PositionMarket::Low),
      igjson::Field("netChange", &PositionMarket::NetChange),
      igjson::Field("percentageChange", &PositionMarket::PercentageChange),
      igjson::Field("updateTimeUTC", &PositionMarket::UpdateTimeUTC),
      igjson::Field("marketStatus", &PositionMarket::MarketStatus),
      igjson::Field("expiry", &PositionMarket::Expiry),
      igjson::Field("scalingFactor", &PositionMarket::ScalingFactor));
};

// The deal and its market arrive as two nested objects. Matching a deal to a symbol needs both
// halves: the id comes from Data and the epic from Market.
struct Position {
  PositionData Data;
  PositionMarket Market;
  static constexpr auto kJsonFields = std::make_tuple(igjson::Field("position", &Position::Data),
                                                      igjson::Field("market", &Position::Market));
};

// An empty list is not proof that the account is flat. As unknown keys are ignored and missing
// ones read as empty, an error object would decode to no positions too, so the HTTP status has to
// be checked first.
struct PositionsResponse {
  std::vector<Position> Positions;
  static constexpr auto kJsonFields =
      std::make_tuple(igjson::Field("positions", &PositionsResponse::Positions));
};

// An order still waiting for its price. Its keys are "orderSize" and "orderLevel" where a position
// has "size" and "level", so PositionData cannot decode it.
struct WorkingOrderData {
  std::string DealID;
  std::string Direction;
  double OrderSize = 0;
  double OrderLevel = 0;
  std::string OrderType;
  std::string TimeInForce;
  // Belongs with TimeInForce, and is empty for an order to which the venue gives no end date.
  std::string GoodTillDate;
  std::string CreatedDateUTC;
  std::string CurrencyCode;
  bool GuaranteedStop = false;
  // Optional, so an order without a stop (no value) stays distinct from one with a distance of 0.
  // The plain levels of PositionData cannot make that difference.
  std::optional<double> StopDistance;
  std::optional<double> LimitDistance;
  static constexpr auto kJsonFields =
      std::make_tuple(igjson::Field("dealId", &WorkingOrderData::DealID),
                      igjson::Field("direction", &WorkingOrderData::Direction),
                      igjson::Field("orderSize", &WorkingOrderData::OrderSize),
                      igjson::Field("orderLevel", &WorkingOrderData::OrderLevel),
                      igjson::Field("orderType", &WorkingOrderData::OrderType),
                      igjson::Field("timeInForce", &WorkingOrderData::TimeInForce),
                      igjson::Field("goodTillDate", &WorkingOrderData::GoodTillDate),
                      igjson::Field("createdDateUTC", &WorkingOrderData::CreatedDateUTC),
                      igjson::Field("currencyCode", &WorkingOrderData::CurrencyCode),
                      igjson::Field("guaranteedStop", &WorkingOrderData::GuaranteedStop),
                      igjson::Field("stopDistance", &WorkingOrderData::StopDistance),
                      igjson::Field("limitDistance", &WorkingOrderData::LimitDistance));
};

// Keeps no bid or offer, so telling how far the market is from OrderLevel takes a quote from
// another answer.
struct WorkingOrderMarket {
  std::string Epic;
  std::string InstrumentName;
  std::string MarketStatus;
  static constexpr auto kJsonFields =
      std::make_tuple(igjson::Field("epic", &WorkingOrderMarket::Epic),
                      igjson::Field("instrumentName", &WorkingOrderMarket::InstrumentName),
                      igjson::Field("marketStatus", &WorkingOrderMarket::MarketStatus));
};

// The halves are keyed "workingOrderData" and "marketData" here, not "position" and "market" as in
// a Position row.
struct WorkingOrder {
  WorkingOrderData Data;
  WorkingOrderMarket MarketData;
  static constexpr auto kJsonFields =
      std::make_tuple(igjson::Field("workingOrderData", &WorkingOrder::Data),
                      igjson::Field("marketData", &WorkingOrder::MarketData));
};

struct WorkingOrdersResponse {
  std::vector<WorkingOrder> WorkingOrders;
  static constexpr auto kJsonFields =
      std::make_tuple(igjson::Field("workingOrders", &WorkingOrdersResponse::WorkingOrders));
};

// One row of a market search. Rows may be sparse: the fixture answers with {"epic":"..."} alone,
// which leaves the status empty and the numbers 0. Dealing needs the bid, offer and rules of
// MarketDetailsResponse.
struct Market {
  std::string Epic;
  std::string InstrumentName;
  std::string InstrumentType;
  std::string Expiry;
  double High = 0;
  double Low = 0;
  double NetChange = 0;
  double PercentageChange = 0;
  std::string UpdateTime;
  std::string MarketStatus;
  static constexpr auto kJsonFields = std::make_tuple(
      igjson::Field("epic", &Market::Epic),
      igjson::Field("instrumentName", &Market::InstrumentName),
      igjson::Field("instrumentType", &Market::InstrumentType),
      igjson::Field("expiry", &Market::Expiry), igjson::Field("high", &Market::High),
      igjson::Field("low", &Market::Low), igjson::Field("netChange", &Market::NetChange),
      igjson::Field("percentageChange", &Market::PercentageChange),
      igjson::Field("updateTime", &Market::UpdateTime),
      igjson::Field("marketStatus", &Market::MarketStatus));
};

// A term that matches nothing is answered by the fixture with status 200 and an empty list, so
// "not found" shows as empty Markets and not as an error.
struct MarketsSearchResponse {
  std::vector<Market> Markets;
  static constexpr auto kJsonFields =
      std::make_tuple(igjson::Field("markets", &MarketsSearchResponse::Markets));
};

struct Category {
  std::string ID;
  std::string Name;
  static constexpr auto kJsonFields =
      std::make_tuple(igjson::Field("id", &Category::ID), igjson::Field("name", &Category::Name));
};

// Reads the key "nodes", the same one that MarketNavigationResponse uses for the branches of its
// tree.
struct CategoriesResponse {
  std::vector<Category> Nodes;
  static constexpr auto kJsonFields =
      std::make_tuple(igjson::Field("nodes", &CategoriesResponse::Nodes));
};

// A branch of the market tree. Its ID is what a request for the next level down is made with; Name
// is for display.
struct NavigationNode {
  std::string ID;
  std::string Name;
  static constexpr auto kJsonFields = std::make_tuple(igjson::Field("id", &NavigationNode::ID),
                                                      igjson::Field("name", &NavigationNode::Name));
};

struct NavigationMarket {
  std::string Epic;
  std::string InstrumentName;
  std::string InstrumentType;
  std::string Expiry;
  std::string MarketStatus;
  static constexpr auto kJsonFields =
      std::make_tuple(igjson::Field("epic", &NavigationMarket::Epic),
                      igjson::Field("instrumentName", &NavigationMarket::InstrumentName),
                      igjson::Field("instrumentType", &NavigationMarket::InstrumentType),
                      igjson::Field("expiry", &NavigationMarket::Expiry),
                      igjson::Field("marketStatus", &NavigationMarket::MarketStatus));
};

// One level of the tree, which may hold further branches, markets, or both. A list that is missing
// or null reads as empty, so a walk can loop over both without testing which kind of level it has.
struct MarketNavigationResponse {
  std::vector<NavigationNode> Nodes;
  std::vector<NavigationMarket> Markets;
  static constexpr auto kJsonFields =
      std::make_tuple(igjson::Field("nodes", &MarketNavigationResponse::Nodes),
                      igjson::Field("markets", &MarketNavigationResponse::Markets));
};

// The key for the selling side is "ask" here, while positions and market snapshots call it
// "offer". Where one price is wanted the reader has to pick a side or average them: 1.0840 and
// 1.0842 give a middle of 1.0841.
struct BidAsk {
  double Bid = 0;
  double Ask = 0;
  static constexpr auto kJsonFields =
      std::make_tuple(igjson::Field("bid", &BidAsk::Bid), igjson::Field("ask", &BidAsk::Ask));
};

struct PriceCandle {
  // The key names no time zone, unlike "snapshotTimeUTC" below, so candles are better lined up
  // with other times by the UTC field when it is filled.
  std::string SnapshotTime;
  std::string SnapshotTimeUTC;
  // The order is open, close, high, low, not the usual open, high, low, close. All four have the
  // same type, so a positional initializer in the usual order would compile and silently mix them
  // up.
  BidAsk OpenPrice;
  BidAsk ClosePrice;
  BidAsk HighPrice;
  BidAsk LowPrice;
  std::int64_t LastTradedVolume = 0;
  static constexpr auto kJsonFields =
      std::make_tuple(igjson::Field("snapshotTime", &PriceCandle::SnapshotTime),
                      igjson::Field("snapshotTimeUTC", &PriceCandle::SnapshotTimeUTC),
                      igjson::Field("openPrice", &PriceCandle::OpenPrice),
                      igjson::Field("closePrice", &PriceCandle::ClosePrice),
                      igjson::Field("highPrice", &PriceCandle::HighPrice),
                      igjson::Field("lowPrice", &PriceCandle::LowPrice),
                      igjson::Field("lastTradedVolume", &PriceCandle::LastTradedVolume));
};

struct PriceHistoryResponse {
  std::vector<PriceCandle> Prices;
  std::string InstrumentType;
  static constexpr auto kJsonFields =
      std::make_tuple(igjson::Field("prices", &PriceHistoryResponse::Prices),
                      igjson::Field("instrumentType", &PriceHistoryResponse::InstrumentType));
};

// A currency the instrument can be dealt in; Code is the form OrderRequest::CurrencyCode takes.
// The default need not come first: the fixture lists GBP, without the flag, ahead of USD with
// isDefault true, so taking the first entry would give GBP.
struct InstrumentCurrency {
  std::string Code;
  std::string Symbol;
  double BaseExchangeRate = 0;
  // The currency the venue's own platform deals the instrument in by default.
  bool IsDefault = false;
  static constexpr auto kJsonFields =
      std::make_tuple(igjson::Field("code", &InstrumentCurrency::Code),
                      igjson::Field("symbol", &InstrumentCurrency::Symbol),
                      igjson::Field("baseExchangeRate", &InstrumentCurrency::BaseExchangeRate),
                      igjson::Field("isDefault", &InstrumentCurrency::IsDefault));
};

// One step of a tiered margin. An open upper end sent as null reads as Max 0, so a plain "size <=
// Max" test would miss that band.
struct MarginDepositBand {
  double Min = 0;
  double Max = 0;
  double Margin = 0;
  static constexpr auto kJsonFields = std::make_tuple(
      igjson::Field("min", &MarginDepositBand::Min), igjson::Field("max", &MarginDepositBand::Max),
      igjson::Field("margin", &MarginDepositBand::Margin));
};

struct Instrument {
  std::string Epic;
  std::string Name;
  std::string Type;
  std::string Expiry;
  // Kept as raw JSON, so its shape is not checked when the instrument is decoded and whoever needs
  // it has to parse it. The fixture sends null for this key and for "openingHours".
  igjson::RawMessage ExpiryDetails;
  double LotSize = 0;
  // Text, unlike LotSize above, so it has to be parsed before any arithmetic, and it is empty when
  // the key is missing.
  std::string ContractSize;
  bool StreamingPricesAvailable = false;
  std::vector<InstrumentCurrency> Currencies;
  std::string NewsCode;
  std::string ChartCode;
  std::string Country;
  // Also text, as is OnePipMeans below; neither can go into a calculation without parsing.
  std::string ValueOfOnePip;
  std::string OnePipMeans;
  igjson::RawMessage OpeningHours;
  std::vector<MarginDepositBand> MarginDepositBands;
  // Has no meaning without MarginFactorUnit. As a percentage, a factor of 5 asks for 500 on an
  // exposure of 10000, not 50000.
  double MarginFactor = 0;
  std::string MarginFactorUnit;
  igjson::RawMessage SlippageFactor;
  // This flag and the two below default to false, so a missing key reads as "not allowed" and not
  // as "unknown".
  bool ControlledRiskAllowed = false;
  bool StopLimitsAllowed = false;
  bool ForceOpenAllowed = false;
  igjson::RawMessage LimitedRiskPremium;
  static constexpr auto kJsonFields = std::make_tuple(
      igjson::Field("epic", &Instrument::Epic), igjson::Field("name", &Instrument::Name),
      igjson::Field("type", &Instrument::Type), igjson::Field("expiry", &Instrument::Expiry),
      igjson::Field("expiryDetails", &Instrument::ExpiryDetails),
      igjson::Field("lotSize", &Instrument::LotSize),
      igjson::Field("contractSize", &Instrument::ContractSize),
      igjson::Field("streamingPricesAvailable", &Instrument::StreamingPricesAvailable),
      igjson::Field("currencies", &Instrument::Currencies),
      igjson::Field("newsCode", &Instrument::NewsCode),
      igjson::Field("chartCode", &Instrument::ChartCode),
      igjson::Field("country", &Instrument::Country),
      igjson::Field("valueOfOnePip", &Instrument::ValueOfOnePip),
      igjson::Field("onePipMeans", &Instrument::OnePipMeans),
      igjson::Field("openingHours", &Instrument::OpeningHours),
      igjson::Field("marginDepositBands", &Instrument::MarginDepositBands),
      igjson::Field("marginFactor", &Instrument::MarginFactor),
      igjson::Field("marginFactorUnit", &Instrument::MarginFactorUnit),
      igjson::Field("slippageFactor", &Instrument::SlippageFactor),
      igjson::Field("controlledRiskAllowed", &Instrument::ControlledRiskAllowed),
      igjson::Field("stopLimitsAllowed", &Instrument::StopLimitsAllowed),
      igjson::Field("forceOpenAllowed", &Instrument::ForceOpenAllowed),
      igjson::Field("limitedRiskPremium", &Instrument::LimitedRiskPremium));
};

// A limit and the unit it is counted in. The unit has to be read first: a Value of 2 in points and
// one in percent are very different distances. An empty Unit with Value 0 is what a missing rule
// looks like.
struct UnitValue {
  std::string Unit;
  double Value = 0;
  static constexpr auto kJsonFields = std::make_tuple(igjson::Field("unit", &UnitValue::Unit),
                                                      igjson::Field("value", &UnitValue::Value));
};

// Limits an order has to meet, each with a unit of its own. An answer need not hold them all: the
// fixture sends only "minDealSize" (0.5), and the rest decode to an empty unit and 0.
struct DealingRules {
  UnitValue MinStepDistance;
  UnitValue MinDealSize;
  // A missing rule reads as 0, which must not be taken for a maximum of 0, or every order would be
  // too large. For MinDealSize the same 0 is harmless.
  UnitValue MaxDealSize;
  UnitValue MinControlledRiskStopDistance;
  UnitValue MinNormalStopOrLimitDistance;
  UnitValue MaxStopOrLimitDistance;
  std::string MarketOrderPreference;
  std::string TrailingStopsPreference;
  static constexpr auto kJsonFields = std::make_tuple(
      igjson::Field("minStepDistance", &DealingRules::MinStepDistance),
      igjson::Field("minDealSize", &DealingRules::MinDealSize),
      igjson::Field("maxDealSize", &DealingRules::MaxDealSize),
      igjson::Field("minControlledRiskStopDistance", &DealingRules::MinControlledRiskStopDistance),
      igjson::Field("minNormalStopOrLimitDistance", &DealingRules::MinNormalStopOrLimitDistance),
      igjson::Field("maxStopOrLimitDistance", &DealingRules::MaxStopOrLimitDistance),
      igjson::Field("marketOrderPreference", &DealingRules::MarketOrderPreference),
      igjson::Field("trailingStopsPreference", &DealingRules::TrailingStopsPreference));
};

// The changing part of a market's details: its status and its quote at the time of the answer. It
// goes stale, unlike the instrument's description.
struct MarketSnapshot {
  std::string MarketStatus;
  double Bid = 0;
  double Offer = 0;
  double High = 0;
  double Low = 0;
  double NetChange = 0;
  double PercentageChange = 0;
  std::string UpdateTime;
  // A positive value means that the quote is delayed. A missing key gives 0 as well, so 0 alone
  // does not prove that the quote is live.
  std::int64_t DelayTime = 0;
  double ControlledRiskExtraSpread = 0;
  igjson::RawMessage BinaryOdds;
  std::int64_t DecimalPlacesFactor = 0;
  std::int64_t ScalingFactor = 0;
  static constexpr auto kJsonFields = std::make_tuple(
      igjson::Field("marketStatus", &MarketSnapshot::MarketStatus),
      igjson::Field("bid", &MarketSnapshot::Bid), igjson::Field("offer", &MarketSnapshot::Offer),
      igjson::Field("high", &MarketSnapshot::High), igjson::Field("low", &MarketSnapshot::Low),
      igjson::Field("netChange", &MarketSnapshot::NetChange),
      igjson::Field("percentageChange", &MarketSnapshot::PercentageChange),
      igjson::Field("updateTime", &MarketSnapshot::UpdateTime),
      igjson::Field("delayTime", &MarketSnapshot::DelayTime),
      igjson::Field("controlledRiskExtraSpread", &MarketSnapshot::ControlledRiskExtraSpread),
      igjson::Field("binaryOdds", &MarketSnapshot::BinaryOdds),
      igjson::Field("decimalPlacesFactor", &MarketSnapshot::DecimalPlacesFactor),
      igjson::Field("scalingFactor", &MarketSnapshot::ScalingFactor));
};

// Brings together what an order is built from: currency and expiry from the instrument, size and
// distance limits from the rules, status and quote from the snapshot. Two members share the names
// of their types, hence the full namespace on those types.
struct MarketDetailsResponse {
  ::zelvor::broker::ig::Instrument Instrument;
  ::zelvor::broker::ig::DealingRules DealingRules;
  MarketSnapshot Snapshot;
  static constexpr auto kJsonFields =
      std::make_tuple(igjson::Field("instrument", &MarketDetailsResponse::Instrument),
                      igjson::Field("dealingRules", &MarketDetailsResponse::DealingRules),
                      igjson::Field("snapshot", &MarketDetailsResponse::Snapshot));
};

}  // namespace zelvor::broker::ig
