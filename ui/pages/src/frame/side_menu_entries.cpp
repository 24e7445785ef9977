/*
 * Decides which entries the side menu offers the current user. The list is built afresh from the
 * session on each call and its order is the display order; role and email switch single entries in
 * or out. The dialog for cancelling an account is plugged in through a setter, so the list can
 * name the action without knowing the dialog.
 */
#include "ui/pages/side_menu_entries.hpp"

namespace tarnix::ui {

namespace {

MenuAction& cancelAccountOpener() {
  // A function-local static is built on first use, so the setter may run at any point of start-up.
  static MenuAction opener;
  return opener;
}

}  // namespace

void setCancelAccountOpener(MenuAction opener) {
  cancelAccountOpener() = std::move(opener);
}

void openCancelAccountDialog(PageContext& context, QWidget* from) {
  // Until an opener is set, the tap does nothing.
  if (const MenuAction& open = cancelAccountOpener()) open(context, from);
}

std::vector<MenuEntry> sideMenuEntries(const SessionStore& session) {
  const std::optional<UserRecord>& user = session.user();
  // Without a user the role is 0, which matches none of the role tests below, and the account
  // group offers binding instead of an email change.
  const std::int64_t role = user ? user->role : 0;
  const bool hasEmail = user && !user->email.empty();

  std::vector<MenuEntry> entries;
  entries.push_back({"/home", 0xE319, {"Home", "首页"}, false, {}});
  if (role == 2) {
    entries.push_back({"/my_special_line", 0xE345, {"Static & Exclusive", "我的专线"}, false, {}});
  }
  entries.push_back({"/market", 0xE597, {"VIP Package", "VIP套餐"}, false, {}});
  entries.push_back({"/work_order_list", 0xE621, {"Work Order", "我的工单"}, false, {}});
  entries.push_back({"/announcement_list", 0xEF27, {"Announcement", "系统公告"}, false, {}});

  const Tr profit{"profit", "我的权益"};
  entries.push_back({"",
                     0xE241,
                     profit,
                     true,
                     {
                         {"/profit_record_page", 0xE6FA, profit, {}},
                         {"/coupon_page", 0xE511, {"Coupon", "优惠券"}, {}},
                         {"/invite_friend_page", 0xE492, {"Invite Friend", "邀请好友"}, {}},
                     }});

  MenuEntry account{"", 0xE491, {"My Account", "个人中心"}, false, {}};
  if (hasEmail) {
    account.subs.push_back({"/user_change_email", 0xE0B0, {"Change Email", "修改邮箱"}, {}});
  } else {
    account.subs.push_back({"/user_bind_account", 0xE41A, {"Bind Account", "绑定账号"}, {}});
  }
  account.subs.push_back({"/user_change_pw", 0xE47A, {"Change Password", "修改密码"}, {}});
  account.subs.push_back({"/user_change_name", 0xE6AC, {"Change Nike Name", "修改昵称"}, {}});
  if (role == 4) {
    // The action takes precedence over the route: SideNavMenu::tap() runs it and returns, so a tap
    // does not navigate to /404.
    account.subs.push_back(
        {"/404", 0xE6AC, {"Cancle Account", "注销账号"}, &openCancelAccountDialog});
  }
  entries.push_back(std::move(account));

  entries.push_back({"",
                     0xE3DB,
                     {"platform", "平台信息"},
                     false,
                     {
                         {"/common_issue_page", 0xF0555, {"Common Issue", "常见问题"}, {}},
                         {"/agreement", 0xE645, {"User Agreement", "用户协议"}, {}},
                         {"/privacy", 0xE4ED, {"PrivacyPolicy", "隐私政策"}, {}},
                         {"/about_us_page", 0xE6F5, {"About Us", "关于我们"}, {}},
                     }});
  return entries;
}

}  // namespace tarnix::ui
