// Texts that many screens share.
#pragma once

#include <array>
#include <string_view>

#include "ui/i18n/tr.hpp"

namespace tarnix::ui::texts {

// A request that failed on the network, and one that failed inside the app.
inline constexpr Tr kNetworkError{"Network Error", "网络异常"};
inline constexpr Tr kInnerError{"Inner Error", "内部异常"};
// A request on its way.
inline constexpr Tr kLoading{"Loading...", "正在加载。。。"};
// A list's load that failed on its way.
inline constexpr Tr kLoadingFailed{"Loading Failed! pull to retry!", "加载失败，下拉刷新!"};
// The top-bar action that loads a page's list again.
inline constexpr Tr kRefresh{"Refresh", "刷新"};

// The words of the dialogs' buttons and of a notice's title.
inline constexpr Tr kIKnow{"I Know", "我知道了"};
inline constexpr Tr kCancel{"Cancle", "取消"};
inline constexpr Tr kNotify{"Notify", "提示"};

// The label of an e-mail address.
inline constexpr Tr kEmail{"Email", "邮箱"};

// The name of a country code that the country table does not know.
inline constexpr Tr kUnknownCountry{"Unknown", "未知"};

struct NamedText {
  std::string_view name;
  const Tr& text;
};

// Every shared pair, for checks over all of them.
inline constexpr std::array kAll{
    NamedText{"kNetworkError", kNetworkError},
    NamedText{"kInnerError", kInnerError},
    NamedText{"kLoading", kLoading},
    NamedText{"kRefresh", kRefresh},
    NamedText{"kLoadingFailed", kLoadingFailed},
    NamedText{"kUnknownCountry", kUnknownCountry},
    NamedText{"kIKnow", kIKnow},
    NamedText{"kCancel", kCancel},
    NamedText{"kNotify", kNotify},
    NamedText{"kEmail", kEmail},
};

}  // namespace tarnix::ui::texts
