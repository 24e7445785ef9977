// One function per backend endpoint. Each builds its body (keys in the
// backend's order, "device_info" and "channel" from AppGlobals), sends it to
// the current API host and returns the ApiResult or the BException as it
// came. None of them changes state; the callers that need host failover wrap
// them in withHostFailover (the four logins with 10 tries, the node list
// refresh with 3).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ui/api/api_client.hpp"
#include "ui/api/records/agent_report.hpp"
#include "ui/api/records/announcements.hpp"
#include "ui/api/records/empty_data.hpp"
#include "ui/api/records/lines.hpp"
#include "ui/api/records/market.hpp"
#include "ui/api/records/orders.hpp"
#include "ui/api/records/site_settings.hpp"
#include "ui/api/records/tickets.hpp"
#include "ui/api/records/user.hpp"

namespace tarnix::ui {

// Sign-in.
ApiTask<LoginResult> apiTokenLogin(std::string token);
ApiTask<LoginResult> apiUserCreate();
ApiTask<LoginResult> apiUserLogin(std::string userName, std::string password);
ApiTask<LoginResult> apiUserRegister(std::string email, std::string password, std::string inviter);

// The account.
ApiTask<SiteSettings> apiSiteSettings(std::int64_t uid);
ApiTask<UserRecord> apiUserInfo(std::int64_t uid);
ApiTask<UserRecord> apiBindEmail(std::int64_t uid, std::string email, std::string password,
                                 std::string inviter);
ApiTask<EmptyData> apiChangeEmail(std::int64_t uid, std::string email);
ApiTask<EmptyData> apiChangeNickName(std::int64_t uid, std::string nickName);
ApiTask<UserRecord> apiChangePassword(std::int64_t uid, std::string password);
ApiTask<EmptyData> apiAccountCancel(std::int64_t uid);
ApiTask<AgentReport> apiAgentDetail(std::int64_t uid);

// Lines.
ApiTask<NodeList> apiNodeList(std::int64_t uid);
ApiTask<EmptyData> apiRenameSpecialLine(std::int64_t uid, std::int64_t specialId,
                                        std::string nodeName);

// The store, orders and coupons.
ApiTask<MarketCatalog> apiPackageList(std::int64_t uid);
ApiTask<CheckoutResult> apiCheckout(std::int64_t uid, GoodsInfo goods);
ApiTask<CheckoutResult> apiRenewSpecialLine(std::int64_t uid, std::int64_t nodeId,
                                            std::int64_t months);
ApiTask<OrderStatus> apiOrderInfo(std::int64_t uid, std::string oid);
ApiTask<std::vector<PurchaseRecord>> apiPurchaseList(std::int64_t uid);
ApiTask<std::vector<CouponRecord>> apiCouponList(std::int64_t uid);
ApiTask<UserRecord> apiRedeemCoupon(std::int64_t uid, std::int64_t couponId);

// Announcements and support tickets.
ApiTask<std::vector<AnnouncementRecord>> apiAnnouncements(std::int64_t uid);
ApiTask<std::vector<TicketRecord>> apiTicketList(std::int64_t uid);
ApiTask<TicketCreated> apiCreateTicket(std::int64_t uid, TicketDraft draft);
ApiTask<TicketDetail> apiTicketInfo(std::int64_t uid, std::int64_t ticketId);
ApiTask<std::vector<TicketMessage>> apiTicketMessages(std::int64_t uid, std::int64_t ticketId);
ApiTask<EmptyData> apiReplyTicket(std::int64_t uid, std::int64_t ticketId, std::string text);
ApiTask<EmptyData> apiCloseTicket(std::int64_t uid, std::int64_t ticketId);

}  // namespace tarnix::ui
