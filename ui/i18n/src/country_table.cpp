/*
 * Holds the country list as a constant array and answers lookups by code through a hash index
 * built over it once. Display names and flag paths both start from the same exact lookup and have
 * their own fallback for an unknown code. Names and entries point into static storage, so callers
 * may keep them for the life of the program. The language of a name comes from the first preferred
 * locale alone.
 */
#include "ui/i18n/country_table.hpp"

#include <array>

#include "ui/i18n/common_texts.hpp"
#include "ui/i18n/locale_language.hpp"

namespace tarnix::ui {
namespace {

// Andorra, the Central African Republic, Congo and "cs" have names but no
// flag image. The backend's code for the United Kingdom is "uk", not "gb".
constexpr std::array<CountryEntry, 112> kCountries{{
    {"ad", "安道尔共和国", "Andorra", false},
    {"ae", "阿拉伯联合酋长国", "United Arab Emirates", true},
    {"al", "阿尔巴尼亚", "Albania", true},
    {"am", "亚美尼亚", "Armenia", true},
    {"ar", "阿根廷", "Argentina", true},
    {"at", "奥地利", "Austria", true},
    {"au", "澳大利亚", "Australia", true},
    {"az", "阿塞拜疆", "Azerbaijan", true},
    {"ba", "波黑", "Bosnia and Herzegovina", true},
    {"bd", "孟加拉国", "Bangladesh", true},
    {"be", "比利时", "Belgium", true},
    {"bg", "保加利亚", "Bulgaria", true},
    {"bh", "巴林", "Bahrain", true},
    {"bo", "玻利维亚", "Bolivia", true},
    {"br", "巴西", "Brazil", true},
    {"by", "白俄罗斯", "Belarus", true},
    {"ca", "加拿大", "Canada", true},
    {"cf", "中非共和国", "Central African Republic", false},
    {"cg", "刚果", "Congo", false},
    {"ch", "瑞士", "Switzerland", true},
    {"cl", "智利", "Chile", true},
    {"cn", "中国", "China", true},
    {"co", "哥伦比亚", "Colombia", true},
    {"cr", "哥斯达黎加", "Costa Rica", true},
    {"cs", "捷克", "Czech", false},
    {"cu", "古巴", "Cuba", true},
    {"cy", "塞浦路斯", "Cyprus", true},
    {"cz", "捷克", "Czech Republic", true},
    {"de", "德国", "Germany", true},
    {"dk", "丹麦", "Denmark", true},
    {"do", "多米尼加", "Dominican Republic", true},
    {"dz", "阿尔及利亚", "Algeria", true},
    {"ec", "厄瓜多尔", "Ecuador", true},
    {"ee", "爱沙尼亚", "Estonia", true},
    {"eg", "埃及", "Egypt", true},
    {"es", "西班牙", "Spain", true},
    {"fi", "芬兰", "Finland", true},
    {"fr", "法国", "France", true},
    {"uk", "英国", "United Kingdom", true},
    {"ge", "格鲁吉亚", "Georgia", true},
    {"gr", "希腊", "Greece", true},
    {"gt", "危地马拉", "Guatemala", true},
    {"hk", "香港", "Hongkong", true},
    {"hr", "克罗地亚", "Croatia", true},
    {"hu", "匈牙利", "Hungary", true},
    {"id", "印度尼西亚", "Indonesia", true},
    {"ie", "爱尔兰", "Ireland", true},
    {"il", "以色列", "Israel", true},
    {"in", "印度", "India", true},
    {"iq", "伊拉克", "Iraq", true},
    {"ir", "伊朗", "Iran", true},
    {"is", "冰岛", "Iceland", true},
    {"it", "意大利", "Italy", true},
    {"jm", "牙买加", "Jamaica", true},
    {"jo", "约旦", "Jordan", true},
    {"jp", "日本", "Japan", true},
    {"ke", "肯尼亚", "Kenya", true},
    {"kg", "吉尔吉斯斯坦", "Kyrgyzstan", true},
    {"kh", "柬埔寨", "Cambodia", true},
    {"kr", "韩国", "Korea", true},
    {"kw", "科威特", "Kuwait", true},
    {"kz", "哈萨克斯坦", "Kazakhstan", true},
    {"la", "老挝", "Laos", true},
    {"lb", "黎巴嫩", "Lebanon", true},
    {"lk", "斯里兰卡", "Sri Lanka", true},
    {"lt", "立陶宛", "Lithuania", true},
    {"lu", "卢森堡", "Luxembourg", true},
    {"lv", "拉脱维亚", "Latvia", true},
    {"ma", "摩洛哥", "Morocco", true},
    {"md", "摩尔多瓦", "Moldova", true},
    {"me", "黑山", "Montenegro", true},
    {"mk", "北马其顿", "North Macedonia", true},
    {"mm", "缅甸", "Myanmar", true},
    {"mn", "蒙古", "Mongolia", true},
    {"mo", "澳门", "Macao", true},
    {"mt", "马耳他", "Malta", true},
    {"mx", "墨西哥", "Mexico", true},
    {"my", "马来西亚", "Malaysia", true},
    {"ng", "尼日利亚", "Nigeria", true},
    {"nl", "荷兰", "Netherlands", true},
    {"no", "挪威", "Norway", true},
    {"np", "尼泊尔", "Nepal", true},
    {"nz", "新西兰", "New Zealand", true},
    {"om", "阿曼", "Oman", true},
    {"pa", "巴拿马", "Panama", true},
    {"pe", "秘鲁", "Peru", true},
    {"ph", "菲律宾", "Philippines", true},
    {"pk", "巴基斯坦", "Pakistan", true},
    {"pl", "波兰", "Poland", true},
    {"pr", "波多黎各", "Puerto Rico", true},
    {"pt", "葡萄牙", "Portugal", true},
    {"py", "巴拉圭", "Paraguay", true},
    {"qa", "卡塔尔", "Qatar", true},
    {"ro", "罗马尼亚", "Romania", true},
    {"rs", "塞尔维亚", "Serbia", true},
    {"ru", "俄罗斯", "Russia", true},
    {"sa", "沙特阿拉伯", "Saudi Arabia", true},
    {"se", "瑞典", "Sweden", true},
    {"sg", "新加坡", "Singapore", true},
    {"si", "斯洛文尼亚", "Slovenia", true},
    {"sk", "斯洛伐克", "Slovakia", true},
    {"th", "泰国", "Thailand", true},
    {"tn", "突尼斯", "Tunisia", true},
    {"tr", "土耳其", "Turkey", true},
    {"tw", "台湾省", "Taiwan", true},
    {"ua", "乌克兰", "Ukraine", true},
    {"us", "美国", "America", true},
    {"uy", "乌拉圭", "Uruguay", true},
    {"uz", "乌兹别克斯坦", "Uzbekistan", true},
    {"ve", "委内瑞拉", "Venezuela", true},
    {"vn", "越南", "Vietnam", true},
    {"za", "南非", "South Africa", true},
}};

}  // namespace

// Keys view the codes' literals and values point into kCountries, so the index copies no text and
// relies on the array staying in place. emplace keeps the first entry of a repeated code: a second
// one would still appear in entries() but could not be found. The array's order does not matter
// here, which lets "uk" stand between "fr" and "ge".
CountryTable::CountryTable() {
  for (const CountryEntry& entry : kCountries)
    byCode_.emplace(entry.code, &entry);
}

// The static local is built once even when several threads make the first call together; after
// that the table is only read.
const CountryTable& CountryTable::get() {
  static const CountryTable table;
  return table;
}

const CountryEntry* CountryTable::find(std::string_view code) const {
  const auto found = byCode_.find(code);
  return found == byCode_.end() ? nullptr : found->second;
}

// Views the array itself, so the addresses seen here are the same ones find() returns.
std::span<const CountryEntry> CountryTable::entries() const {
  return kCountries;
}

// Only the front locale counts: {"zh-Hans-CN", "en"} gives Chinese, while {"fr-FR", "zh-CN"} gives
// English although Chinese comes second. An empty list gives English, and it is tested first
// because front() on an empty span is undefined.
std::string_view countryDisplayName(std::string_view code,
                                    std::span<const std::string> preferredLocales) {
  // The system's first choice, not the application's language.
  const bool chinese = !preferredLocales.empty() && languageOf(preferredLocales.front()) == "zh";
  const CountryEntry* entry = CountryTable::get().find(code);
  // The fallback follows the same language choice, so an unknown code such as "gb" reads "未知" or
  // "Unknown".
  if (entry == nullptr) return chinese ? texts::kUnknownCountry.zh : texts::kUnknownCountry.en;
  return chinese ? entry->zh : entry->en;
}

// The result views the table's or the shared texts' storage, not the local list, so it outlives
// this call.
std::string_view countryDisplayName(std::string_view code) {
  const std::vector<std::string> preferred = systemPreferredLocales();
  return countryDisplayName(code, preferred);
}

std::string countryFlagAsset(std::string_view code) {
  const CountryEntry* entry = CountryTable::get().find(code);
  // A known country can still lack an image: "cs" is found, but its hasFlag is false, so it gets
  // the default like an unknown code. When an image is added for such a country, its flag in
  // kCountries must change too, or the image stays unused.
  if (entry == nullptr || !entry->hasFlag) return "assets/images/country/default.png";
  // The code goes into the path only after it matched a table entry, so a text like "../us" ends
  // at the default image and never becomes part of a file name.
  return "assets/images/country/" + std::string(code) + ".png";
}

}  // namespace tarnix::ui
