/*
 * Builds the UI's backend requests: each api function fills an ordered JSON body, takes the host
 * in use from AppGlobals and gives apiPost or apiPut a path plus a reader for the answer's data.
 * Every body carries device_info, and the calls that are passed a uid send it too. The reader is
 * wrapped in objectData where the answer must hold an object, and in anyData where missing data is
 * acceptable. Results reach the caller through the returned ApiTask; nothing is stored here.
 */
#include "ui/api/endpoints.hpp"

#include <utility>

#include "ui/api/device_info.hpp"
#include "ui/app/app_globals.hpp"

namespace tarnix::ui {

namespace {

using Body = nlohmann::ordered_json;

// Object data: absent or anything but an object fails the call.
template <auto Read>
auto objectData(const nlohmann::json* data) -> decltype(Read(*data)) {
  // A JSON null fails here just as absent data does, before Read can see it. The decltype return
  // gives each instantiation the result type of its own reader, so one wrapper serves all record
  // types.
  if (data == nullptr || !data->is_object())
    return std::unexpected(RecordError{false, "data: not an object"});
  return Read(*data);
}

// List data and EmptyData: the readers take absent data as null.
template <auto Read>
auto anyData(const nlohmann::json* data) -> decltype(Read(*data)) {
  // A default-constructed json is null. Both arms of the conditional are const lvalues, so Read
  // gets a reference and large answers are not copied.
  static const nlohmann::json absent;
  return Read(data ? *data : absent);
}

// Reads the global on each call, so a request built after switchApiHost goes to the new host
// without its caller knowing of the switch.
ApiClient currentHost() {
  return ApiClient(AppGlobals::get().currentApiHost);
}

nlohmann::ordered_json deviceInfo() {
  return deviceInfoToJson(AppGlobals::get().device);
}

// {"uid", "device_info"}: the start of most bodies.
Body userBody(std::int64_t uid) {
  // ordered_json keeps keys in the order they are assigned, so whatever a caller adds later
  // follows these two.
  Body body;
  body["uid"] = uid;
  body["device_info"] = deviceInfo();
  return body;
}

}  // namespace

// The login calls fill their body by hand, since userBody needs a uid and they are passed none.
ApiTask<LoginResult> apiTokenLogin(std::string token) {
  Body body;
  body["token"] = std::move(token);
  body["device_info"] = deviceInfo();
  return apiPost(currentHost(), "/api_v2/login", std::move(body), &objectData<readLoginResult>);
}

// Sends no credentials, just the device and the channel, yet expects the same LoginResult as the
// other logins.
ApiTask<LoginResult> apiUserCreate() {
  Body body;
  body["device_info"] = deviceInfo();
  body["channel"] = AppGlobals::get().channel;
  return apiPost(currentHost(), "/api_v2/user_create", std::move(body),
                 &objectData<readLoginResult>);
}

ApiTask<LoginResult> apiUserLogin(std::string userName, std::string password) {
  Body body;
  body["user_name"] = std::move(userName);
  body["password"] = std::move(password);
  body["device_info"] = deviceInfo();
  return apiPost(currentHost(), "/api_v2/user_login", std::move(body),
                 &objectData<readLoginResult>);
}

// An empty inviter still goes out, as an empty text; the key is not left out.
ApiTask<LoginResult> apiUserRegister(std::string email, std::string password, std::string inviter) {
  Body body;
  body["email"] = std::move(email);
  body["password"] = std::move(password);
  body["inviter"] = std::move(inviter);
  body["channel"] = AppGlobals::get().channel;
  body["device_info"] = deviceInfo();
  return apiPost(currentHost(), "/api_v2/user_regist", std::move(body),
                 &objectData<readLoginResult>);
}

ApiTask<SiteSettings> apiSiteSettings(std::int64_t uid) {
  return apiPost(currentHost(), "/api_v2/settings/site", userBody(uid),
                 &objectData<readSiteSettings>);
}

ApiTask<UserRecord> apiUserInfo(std::int64_t uid) {
  return apiPost(currentHost(), "/api_v2/user_info", userBody(uid), &objectData<readUserRecord>);
}

// device_info comes last here, whereas userBody would put it straight after uid.
ApiTask<UserRecord> apiBindEmail(std::int64_t uid, std::string email, std::string password,
                                 std::string inviter) {
  Body body;
  body["uid"] = uid;
  body["email"] = std::move(email);
  body["password"] = std::move(password);
  body["inviter"] = std::move(inviter);
  body["device_info"] = deviceInfo();
  return apiPost(currentHost(), "/api_v2/user_bind_email", std::move(body),
                 &objectData<readUserRecord>);
}

// readEmptyData ignores the answer's data, so the caller gets no updated record back, unlike with
// apiBindEmail.
ApiTask<EmptyData> apiChangeEmail(std::int64_t uid, std::string email) {
  Body body = userBody(uid);
  body["email"] = std::move(email);
  return apiPut(currentHost(), "/api_v2/user_email", std::move(body), &anyData<readEmptyData>);
}

ApiTask<EmptyData> apiChangeNickName(std::int64_t uid, std::string nickName) {
  Body body = userBody(uid);
  body["nick_name"] = std::move(nickName);
  return apiPut(currentHost(), "/api_v2/nick_name", std::move(body), &anyData<readEmptyData>);
}

// Answers with a whole user record, so absent data fails this call, while the email and nickname
// changes accept it.
ApiTask<UserRecord> apiChangePassword(std::int64_t uid, std::string password) {
  Body body = userBody(uid);
  body["password"] = std::move(password);
  return apiPut(currentHost(), "/api_v2/user_password", std::move(body),
                &objectData<readUserRecord>);
}

ApiTask<EmptyData> apiAccountCancel(std::int64_t uid) {
  return apiPost(currentHost(), "/api_v2/account_cancle", userBody(uid), &anyData<readEmptyData>);
}

ApiTask<AgentReport> apiAgentDetail(std::int64_t uid) {
  return apiPost(currentHost(), "/api_v2/agent_detail", userBody(uid),
                 &objectData<readAgentReport>);
}

// readNodeList insists on share_node but lets special_node and quick_node be absent, so a user
// without special lines still gets a list.
ApiTask<NodeList> apiNodeList(std::int64_t uid) {
  return apiPost(currentHost(), "/api_v2/node_list_chain_style", userBody(uid),
                 &objectData<readNodeList>);
}

ApiTask<EmptyData> apiRenameSpecialLine(std::int64_t uid, std::int64_t specialId,
                                        std::string nodeName) {
  Body body = userBody(uid);
  body["special_id"] = specialId;
  body["node_name"] = std::move(nodeName);
  return apiPut(currentHost(), "/api_v2/update_special_name", std::move(body),
                &anyData<readEmptyData>);
}

ApiTask<MarketCatalog> apiPackageList(std::int64_t uid) {
  return apiPost(currentHost(), "/api_v2/package_list", userBody(uid),
                 &objectData<readMarketCatalog>);
}

ApiTask<CheckoutResult> apiCheckout(std::int64_t uid, GoodsInfo goods) {
  Body body = userBody(uid);
  body["goods_info"] = goodsInfoToJson(goods);
  // Whatever channel the answer names, the request always says "stripe".
  body["platform"] = "stripe";
  return apiPost(currentHost(), "/api_v2/checkout", std::move(body),
                 &objectData<readCheckoutResult>);
}

// The count of months goes out under the singular key "month", and the line's id under "node_id",
// not under the "special_id" that apiRenameSpecialLine uses.
ApiTask<CheckoutResult> apiRenewSpecialLine(std::int64_t uid, std::int64_t nodeId,
                                            std::int64_t months) {
  Body body = userBody(uid);
  body["node_id"] = nodeId;
  body["month"] = months;
  body["platform"] = "stripe";
  // The backend's path is spelt this way.
  return apiPost(currentHost(), "/api_v2/speical_node_renew", std::move(body),
                 &objectData<readCheckoutResult>);
}

ApiTask<OrderStatus> apiOrderInfo(std::int64_t uid, std::string oid) {
  Body body = userBody(uid);
  body["oid"] = std::move(oid);
  // Assigning nullptr sends the key with a JSON null; leaving the line out would drop the key from
  // the body.
  body["platform_order"] = nullptr;
  return apiPost(currentHost(), "/api_v2/order_info", std::move(body),
                 &objectData<readOrderStatus>);
}

// Absent data reaches the list reader as JSON null instead of failing the call in the wrapper. The
// coupon, announcement, ticket and message lists work the same way.
ApiTask<std::vector<PurchaseRecord>> apiPurchaseList(std::int64_t uid) {
  return apiPost(currentHost(), "/api_v2/order_list", userBody(uid), &anyData<readPurchaseList>);
}

ApiTask<std::vector<CouponRecord>> apiCouponList(std::int64_t uid) {
  return apiPost(currentHost(), "/api_v2/coupons_list", userBody(uid), &anyData<readCouponList>);
}

// Keeps the coupon's id ahead of uid, an order userBody cannot give.
ApiTask<UserRecord> apiRedeemCoupon(std::int64_t uid, std::int64_t couponId) {
  Body body;
  body["id"] = couponId;
  body["uid"] = uid;
  body["device_info"] = deviceInfo();
  return apiPut(currentHost(), "/api_v2/coupons", std::move(body), &objectData<readUserRecord>);
}

ApiTask<std::vector<AnnouncementRecord>> apiAnnouncements(std::int64_t uid) {
  return apiPost(currentHost(), "/api_v2/announcements", userBody(uid),
                 &anyData<readAnnouncementList>);
}

// Ticket paths are easily confused with purchase paths: "list_order" and "info_order" are about
// tickets, "order_list" and "order_info" about purchases.
ApiTask<std::vector<TicketRecord>> apiTicketList(std::int64_t uid) {
  return apiPost(currentHost(), "/api_v2/list_order", userBody(uid), &anyData<readTicketList>);
}

ApiTask<TicketCreated> apiCreateTicket(std::int64_t uid, TicketDraft draft) {
  Body body = userBody(uid);
  body["work_order"] = ticketDraftToJson(draft);
  return apiPost(currentHost(), "/api_v2/create_ticket", std::move(body),
                 &objectData<readTicketCreated>);
}

ApiTask<TicketDetail> apiTicketInfo(std::int64_t uid, std::int64_t ticketId) {
  Body body = userBody(uid);
  body["id"] = ticketId;
  return apiPost(currentHost(), "/api_v2/info_order", std::move(body),
                 &objectData<readTicketDetail>);
}

// The ticket's id is sent as "wid" here, but as "id" in apiTicketInfo.
ApiTask<std::vector<TicketMessage>> apiTicketMessages(std::int64_t uid, std::int64_t ticketId) {
  Body body = userBody(uid);
  body["wid"] = ticketId;
  return apiPost(currentHost(), "/api_v2/order_message", std::move(body),
                 &anyData<readTicketMessageList>);
}

// Replying and closing share one path and differ only in the update they carry: a reply sends the
// user's text with "Waiting".
ApiTask<EmptyData> apiReplyTicket(std::int64_t uid, std::int64_t ticketId, std::string text) {
  Body body = userBody(uid);
  body["update_work"] = ticketUpdateToJson(TicketUpdate{ticketId, std::move(text), "Waiting"});
  return apiPut(currentHost(), "/api_v2/update_order", std::move(body), &anyData<readEmptyData>);
}

// The fixed text "Close" takes the place of a user's message, and "Closed" the place of "Waiting".
ApiTask<EmptyData> apiCloseTicket(std::int64_t uid, std::int64_t ticketId) {
  Body body = userBody(uid);
  body["update_work"] = ticketUpdateToJson(TicketUpdate{ticketId, "Close", "Closed"});
  return apiPut(currentHost(), "/api_v2/update_order", std::move(body), &anyData<readEmptyData>);
}

}  // namespace tarnix::ui
