/*
 * Tests how locations become pages: the parsing and building of location strings, the app's route
 * table, the redirect of /home, and the navigator's page stack. The navigator tests call go, push,
 * pop or replace and then read the current location, the stack or the text that a placeholder page
 * reports about its parameters. The connection state is plain fixture data read through the probe,
 * so a test sets it before navigating. Replaced pages die only when deferred deletes are run,
 * which flushDeletes does.
 */
#include "ui/pages/navigator.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QPointer>

#include "root_state.hpp"
#include "ui/pages/app_routes.hpp"
#include "ui/pages/not_found_page.hpp"
#include "ui/pages/placeholder_page.hpp"
#include "ui/pages/welcome_page.hpp"

namespace tarnix::ui {
namespace {

// The root state a navigator stands on, with a connection state the test sets.
struct NavigatorFixture : ::testing::Test, TestRootState {
  bool connected = false;
  std::optional<std::string> tag;
  // The lambdas read the two members above at the time of each call, so a change made after
  // construction counts at the next navigation.
  Navigator navigator{context, buildAppRoutes(),
                      ConnectionProbe{[this] { return connected; }, [this] { return tag; }}};

  template <class Page>
  Page* current() {
    return qobject_cast<Page*>(navigator.currentPage());
  }
  std::string placeholderDetail() {
    auto* page = current<PlaceholderPage>();
    // A page of another type gives a text that matches no expected detail, so the check fails
    // readably instead of crashing.
    return page != nullptr ? page->detail().toStdString() : "<not a placeholder>";
  }
};

SharedNode sharedNode(std::int64_t id, std::string name) {
  SharedNode node;
  node.id = id;
  node.node_name = std::move(name);
  node.country = "jp";
  node.nodetype = "Asia";
  node.settings = "{}";
  return node;
}

SpecialLine specialLine(std::int64_t id) {
  SpecialLine line;
  line.id = id;
  line.package_name = "Tokyo static";
  line.country = "jp";
  line.settings = "{}";
  return line;
}

// The node passes through three layers: JSON text, then base64, then the escaping of
// buildLocation. The route has to undo them in reverse order.
std::string shareLocation(const SharedNode& node, std::string_view autoStart) {
  return buildLocation("/tarnix", {{"type", "share"},
                                   {"auto", std::string(autoStart)},
                                   {"param", encodeLineParam(sharedNodeToJson(node).dump())}});
}

void flushDeletes() {
  // No event loop runs between the steps of a test, so widgets waiting for deletion would live on.
  // This destroys them now, and only afterwards does a QPointer show whether a page is gone.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST_F(NavigatorFixture, EveryRouteOfTheTableShowsItsPage) {
  ASSERT_EQ(navigator.table().routes.size(), kAppRoutes.size());
  for (std::size_t i = 0; i < kAppRoutes.size(); ++i) {
    const std::string path(kAppRoutes[i].path);
    SCOPED_TRACE(path);
    EXPECT_EQ(navigator.table().routes[i].path, path);  // declaration order
    std::string location = path;
    // This route and the ticket route below show the not-found page without usable parameters, so
    // each gets a location it accepts.
    if (path == "/tarnix") location = "/tarnix?type=empty";
    if (path == "/work_order_desc") {
      location = buildLocation(path, {{"param", encodeLineParam(R"({"id":3,"created_at":"x",)"
                                                                R"("title":"t","form_data":"f",)"
                                                                R"("status":"open"})")}});
    }
    navigator.go(location);
    EXPECT_EQ(navigator.currentLocation(), location);
    if (path == "/splash") {
      EXPECT_NE(current<WelcomePage>(), nullptr);
    } else {
      auto* page = current<PlaceholderPage>();
      ASSERT_NE(page, nullptr);
      EXPECT_EQ(page->route().toStdString(), path);
      EXPECT_EQ(page->pageName().toStdString(), kAppRoutes[i].page);
    }
    if (path == "/work_order_desc") {
      EXPECT_EQ(placeholderDetail(), "ticket 3 t");
    }
  }
  navigator.go("/agreement");
  EXPECT_EQ(placeholderDetail(), "assets/doc/agreement.md");
  navigator.go("/common_issue_page?topic=net%20work");
  EXPECT_EQ(placeholderDetail(), "topic net work, tag none");
}

TEST_F(NavigatorFixture, UnknownPathsAndUnusableParametersShowTheNotFoundPage) {
  const std::string notJson =
      buildLocation("/tarnix", {{"type", "share"}, {"param", "bm90IGpzb24="}});
  // Well-formed JSON, but an id alone does not make a special line.
  const std::string notANode =
      buildLocation("/tarnix", {{"type", "special"}, {"param", encodeLineParam(R"({"id":1})")}});
  for (const std::string& location :
       {std::string("/no_such_page"), std::string("/"), std::string("/tarnix"),
        std::string("/tarnix?type=other"), std::string("/tarnix?type=share"),
        std::string("/tarnix?type=share&param=%21%21"), notJson, notANode,
        std::string("/work_order_desc"), std::string("/work_order_desc?param=e30=")}) {
    SCOPED_TRACE(location);
    navigator.go(location);
    EXPECT_NE(current<NotFoundPage>(), nullptr);
    // The location stays as asked for; the not-found page is shown in place and is no redirect.
    EXPECT_EQ(navigator.currentLocation(), location);
  }
}

TEST_F(NavigatorFixture, ConnectRouteReadsTypeAutoAndParam) {
  const SharedNode node = sharedNode(12, "Tokyo 1");
  navigator.go(shareLocation(node, "true"));
  // The tag joins the kind and the id: "s_" for a shared node, "p_" for a special line, so shared
  // node 12 gives s_12.
  EXPECT_EQ(placeholderDetail(), "share s_12 Tokyo 1, auto true");
  navigator.go(shareLocation(node, "TRUE"));  // only exactly "true" starts the line
  EXPECT_EQ(placeholderDetail(), "share s_12 Tokyo 1, auto false");
  navigator.go(buildLocation(
      "/tarnix",
      {{"type", "special"}, {"param", encodeLineParam(specialLineToJson(specialLine(4)).dump())}}));
  EXPECT_EQ(placeholderDetail(), "special p_4 Tokyo static, auto false");
  navigator.go("/tarnix?type=empty&auto=true");  // no line: never starts by itself
  EXPECT_EQ(placeholderDetail(), "no line, auto false");
}

TEST_F(NavigatorFixture, HomeFollowsTheConnectionState) {
  lines.groups = {{"Asia", {sharedNode(11, "Osaka"), sharedNode(12, "Tokyo 1")}}};
  lines.specialLines = {specialLine(4)};

  navigator.go("/home");
  EXPECT_EQ(navigator.currentLocation(), "/desktop_home");

  connected = true;
  tag = "s_12";
  navigator.go("/home");
  // The tag is looked up in the stores: s_12 finds node 12 in the groups, and the redirect carries
  // that whole node in its location. "auto" is false, so opening the page of a running line does
  // not ask to start it again.
  EXPECT_EQ(navigator.currentLocation(), shareLocation(sharedNode(12, "Tokyo 1"), "false"));
  EXPECT_EQ(placeholderDetail(), "share s_12 Tokyo 1, auto false");

  tag = "p_4";
  navigator.push("/home");  // push asks the redirect too
  EXPECT_EQ(placeholderDetail(), "special p_4 Tokyo static, auto false");

  struct Case {
    std::optional<std::string> tag;
    bool connected;
  };
  // The line left the store, a tag of no kind, no request, not connected.
  for (const Case& c : {Case{"s_99", true}, Case{"p_12", true}, Case{"x_12", true},
                        Case{std::nullopt, true}, Case{"", true}, Case{"s_12", false}}) {
    // p_12 fails although shared node 12 exists, since "p_" looks only among the special lines,
    // which hold just id 4. The last case has a valid tag but no connection, and so ends at
    // /desktop_home too.
    tag = c.tag;
    connected = c.connected;
    navigator.go("/home?x=1");
    EXPECT_EQ(navigator.currentLocation(), "/desktop_home") << tag.value_or("none");
  }
  // Only the whole path /home redirects; no value means that the location is kept.
  EXPECT_EQ(redirectHome("/homes", {}, lines), std::nullopt);
  EXPECT_EQ(redirectHome("/desktop_home", {}, lines), std::nullopt);
}

TEST_F(NavigatorFixture, GoReplacesTheStackPushPopAndReplaceWorkOnItsTop) {
  navigator.go("/market");
  // A QPointer turns null once its widget is destroyed, which shows when a page really goes.
  QPointer<QWidget> market = navigator.currentPage();
  navigator.push("/coupon_page");
  QPointer<QWidget> coupons = navigator.currentPage();
  navigator.push("/settings");
  EXPECT_EQ(navigator.stackLocations(),
            (std::vector<std::string>{"/market", "/coupon_page", "/settings"}));
  flushDeletes();
  EXPECT_FALSE(market.isNull());  // pages below the top stay alive

  ASSERT_TRUE(navigator.pop());
  EXPECT_EQ(navigator.currentLocation(), "/coupon_page");
  // pop() brings back the same widget, not a new one, so the state of a page survives a push over
  // it.
  EXPECT_EQ(navigator.currentPage(), coupons.data());

  navigator.replace("/agent");
  EXPECT_EQ(navigator.stackLocations(), (std::vector<std::string>{"/market", "/agent"}));
  flushDeletes();
  EXPECT_TRUE(coupons.isNull());
  EXPECT_FALSE(market.isNull());

  navigator.go("/about_us_page");
  EXPECT_EQ(navigator.stackLocations(), (std::vector<std::string>{"/about_us_page"}));
  flushDeletes();
  EXPECT_TRUE(market.isNull());
  EXPECT_FALSE(navigator.pop());  // the last page stays
  EXPECT_EQ(navigator.depth(), 1);
}

TEST_F(NavigatorFixture, AnyPageFactoryReplacesItsPlaceholder) {
  AppPages pages;
  ConnectTarget seen;
  pages.connect = [&seen](PageContext&, const ConnectTarget& target) {
    seen = target;
    return new QWidget;
  };
  pages.byPath["/market"] = [](PageContext&, const RouteParams&) {
    auto* page = new QWidget;
    page->setObjectName("market");
    return page;
  };
  // The connect factory holds a reference to seen, which is declared before this navigator and so
  // outlives it.
  Navigator own(context, buildAppRoutes(std::move(pages)), {});
  own.go("/market");
  EXPECT_EQ(own.currentPage()->objectName(), "market");
  own.go(shareLocation(sharedNode(7, "n"), "true"));
  ASSERT_TRUE(std::holds_alternative<SharedNode>(seen.line));
  EXPECT_EQ(std::get<SharedNode>(seen.line).id, 7);
  EXPECT_TRUE(seen.autoStart);
}

TEST(Location, ValuesSurviveTheRoundTrip) {
  for (const std::string& value : {std::string("ab+/cd=="), std::string("a b&c=d%25?#"),
                                   std::string("东京 +"), std::string("")}) {
    const std::string location = buildLocation("/tarnix", {{"type", "share"}, {"param", value}});
    const RouteParams params = parseLocation(location);
    EXPECT_EQ(params.path, "/tarnix");
    EXPECT_EQ(params.value("type"), "share");
    EXPECT_EQ(params.value("param"), value) << location;
  }
  // Written by hand: "+" stays "+", bad escapes stay as written, no value is "".
  const RouteParams hand = parseLocation("/p?a=x+y%2&b&a=2#frag");
  // The first of two equal keys wins in value(), while the query keeps all three pairs.
  EXPECT_EQ(hand.value("a"), "x+y%2");
  EXPECT_EQ(hand.value("b"), "");
  EXPECT_EQ(hand.value("c"), std::nullopt);
  EXPECT_EQ(hand.query.size(), 3u);
}

TEST(Location, LineParamDecodesStandardBase64Only) {
  const std::string json = R"({"node_name":"東京>?~"})";
  const std::string param = encodeLineParam(json);
  EXPECT_EQ(decodeLineParam(param), json);
  EXPECT_EQ(decodeLineParam(""), "");
  // In order: a final line break, the "-" and "_" of the URL alphabet, data after the padding, a
  // lone character, and characters outside the alphabet.
  for (const std::string_view bad : {"e30=\n", "e3-_", "e30=e30=", "e", "%%%"}) {
    EXPECT_FALSE(decodeLineParam(bad).has_value()) << bad;
  }
}

TEST(StartLocation, PlatformRouteWinsUnlessEmptyOrRoot) {
  // "/" has no page, as the not-found test shows, so starting there falls back to the splash page.
  EXPECT_EQ(startLocation(), "/splash");
  EXPECT_EQ(startLocation(""), "/splash");
  EXPECT_EQ(startLocation("/"), "/splash");
  EXPECT_EQ(startLocation("/market"), "/market");
}

}  // namespace
}  // namespace tarnix::ui
