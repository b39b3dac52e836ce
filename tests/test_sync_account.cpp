// The request primitives and the account operations against the fake cloud.
#include "tests/test_sync_fixture.h"

namespace orvid::sync::testing {
namespace {

using Account = SyncTest;

// Drives a real CloudSync against the fake cloud and checks both ends: the requests the cloud
// recorded, and the settings, status and log left on this side. The fixture starts signed in with
// tok-1, so tests that need a signed-out client clear cloud_token first. _req carries JSON and
// _bytes raw data, and the account calls are checked through the requests they produce. A reply
// queued with script() answers one request on its route, then the fake answers by itself again.
// The request primitives throw on failure, while test() turns the failure into a message and
// account() records it in last_error().
TEST_F(Account, AddressIsTrimmedAndHeadersAreSent) {
  // The slashes are followed by two spaces, so the outer spaces have to come off before the
  // slashes can.
  cfg->set("cloud_url", "  " + cloud->url() + "//  ");
  EXPECT_EQ(sync->base(), cloud->url());
  EXPECT_EQ(sync->_req("GET", "/api/agent/ping")["ok"], true);
  const auto reqs = cloud->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/api/agent/ping");  // no double slash
  EXPECT_EQ(reqs[0].headers.at("authorization"), "Bearer tok-1");
  EXPECT_EQ(reqs[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(reqs[0].headers.at("user-agent"), std::string("Fenlark/") + config::APP_VERSION);
}

// An empty token passed explicitly overrides the stored tok-1. Leaving the argument out, as the
// ping in the test above does, sends the stored one.
TEST_F(Account, ExplicitEmptyTokenSendsNoAuthorization) {
  sync->_req("POST", "/api/password/forgot", json{{"email", "a@b.c"}}, std::string());
  EXPECT_EQ(cloud->requests().at(0).headers.count("authorization"), 0u);
}

TEST_F(Account, BodiesAreAsciiJsonWithNamesCleaned) {
  // C3 A4 is valid UTF-8 and goes out as an ASCII escape. The lone FF byte is not, so it becomes
  // U+FFFD instead of making the request fail.
  sync->_req("POST", "/api/password/forgot", json{{"email", "\xC3\xA4@b\xFF"}}, std::string());
  const std::string body = cloud->requests().at(0).body;
  EXPECT_EQ(body, R"({"email":"\u00e4@b\ufffd"})");
}

TEST_F(Account, ErrorStatusCarriesStatusAndWholeBody) {
  // 412 characters, more than the 300 that test() keeps in its message, so a body cut short inside
  // HttpError would be noticed.
  const std::string long_body = R"({"error":")" + std::string(400, 'x') + "\"}";
  cloud->script("GET /api/agent/labels", Reply{409, long_body});
  try {
    sync->_req("GET", "/api/agent/labels");
    FAIL() << "no error";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.status, 409);
    EXPECT_EQ(e.body, long_body);
  }
}

TEST_F(Account, NoAddressFailsBeforeSending) {
  // Trimming the spaces and the slash leaves an empty string, which counts as no address.
  cfg->set("cloud_url", " / ");
  try {
    sync->_req("GET", "/api/agent/ping");
    FAIL() << "no error";
  } catch (const UserError& e) {
    EXPECT_STREQ(e.what(), NO_CLOUD_ADDRESS);
  }
  EXPECT_TRUE(cloud->requests().empty());
}

TEST_F(Account, PlainHttpToAnotherComputerIsRefusedBeforeSending) {
  // A name that can't resolve: had the client tried to send, this would be a
  // network failure rather than the refusal.
  cfg->set("cloud_url", "http://studio.invalid");
  // The unary plus turns each lambda into a plain function pointer, which gives the list a single
  // element type. Both primitives must refuse, since each can carry the token.
  for (auto call : {+[](CloudSync& s) { s._req("GET", "/api/agent/ping"); },
                    +[](CloudSync& s) { s._bytes("POST", "/api/agent/thumb?k=x", std::string("jpeg")); }}) {
    try {
      call(*sync);
      // Unlike FAIL, this does not return from the test, so the second call is still tried.
      ADD_FAILURE() << "sent";
    } catch (const UserError& e) {
      EXPECT_STREQ(e.what(), PLAIN_HTTP_REFUSED);
    }
  }
  // test() gives the same refusal back as a pair instead of throwing it.
  const auto [ok, message] = sync->test();
  EXPECT_FALSE(ok);
  EXPECT_EQ(message, PLAIN_HTTP_REFUSED);
}

TEST_F(Account, BytesAlwaysCarryTheTokenAndTypeOnlyWithData) {
  sync->_bytes("POST", "/api/agent/thumb?k=abc", std::string("\xFF\xD8jpeg"));
  // The route is written without the query string, yet it answers the request for ?k=abc below.
  cloud->script("GET /api/agent/thumb", Reply{200, "\xFF\xD8raw"});
  EXPECT_EQ(sync->_bytes("GET", "/api/agent/thumb?k=abc"), "\xFF\xD8raw");
  const auto reqs = cloud->requests();
  EXPECT_EQ(reqs[0].headers.at("content-type"), "image/jpeg");
  EXPECT_EQ(reqs[0].headers.at("authorization"), "Bearer tok-1");
  EXPECT_EQ(reqs[0].body, "\xFF\xD8jpeg");
  EXPECT_EQ(reqs[1].headers.count("content-type"), 0u);
  EXPECT_EQ(cloud->thumbs().at("abc"), "\xFF\xD8jpeg");
}

TEST_F(Account, SignInSendsTheDeviceAndRemembersTheStudio) {
  // With no token stored, everything checked after the call has to come from the sign-in itself.
  cfg->set("cloud_token", "");
  cloud->add_account("anna@studio.com", "pw", "team-1");
  const json team = sync->sign_in("anna@studio.com", "pw");
  EXPECT_EQ(team["id"], "team-1");
  const json body = cloud->requests().at(0).json_body();
  EXPECT_EQ(body, json({{"email", "anna@studio.com"},
                        {"password", "pw"},
                        {"machine_id", "machine-1"},
                        {"machine_name", "Studio Mac"},
                        {"platform", plat::IS_MAC() ? "Darwin" : plat::IS_WIN() ? "Windows" : "Linux"},
                        {"app_version", config::APP_VERSION}}));
  EXPECT_EQ(cloud->requests().at(0).headers.count("authorization"), 0u);
  EXPECT_EQ(cfg->text("cloud_token"), "tok-1");
  EXPECT_EQ(cfg->text("cloud_email"), "anna@studio.com");
  EXPECT_EQ(cfg->text("cloud_team"), "team-1");
  EXPECT_TRUE(sync->enabled());
  EXPECT_EQ(sync->status(), "online");
  EXPECT_EQ(sync->team()["name"], "Studio team-1");
  // Zero stands for nothing pushed yet, and together with the wake event it lets a new sign-in
  // start from a clean count.
  EXPECT_EQ(sync->last_push_time(), 0);
  EXPECT_TRUE(sync->wake_event().is_set());
  // Saved to the settings file; the password is not.
  const std::string file = orvid::testing::read_file(home / "config.json");
  EXPECT_NE(file.find("tok-1"), std::string::npos);
  // The quotes are part of the search because the two bare letters could turn up inside another
  // value.
  EXPECT_EQ(file.find("\"pw\""), std::string::npos);
}

TEST_F(Account, OnlyANewStudioResendsEveryFolder) {
  add_files("drv-a", "Weddings", 2);
  cloud->add_account("anna@studio.com", "pw", "team-1");
  cloud->add_account("ben@other.com", "pw", "team-2");
  // Signing in to the stored studio keeps the record of what the cloud holds. A different studio
  // has none of it, and an empty stored team is treated as different too.
  struct Case {
    const char* stored_team;
    const char* email;
    bool resends;
  } cases[] = {{"team-1", "anna@studio.com", false}, {"team-1", "ben@other.com", true}, {"", "anna@studio.com", true}};
  for (const auto& c : cases) {
    // Each case starts with no mark and one recorded folder. A resend swaps these counts: the
    // record is cleared and Weddings, one folder whatever its number of files, is marked.
    db->x("DELETE FROM cloud_dirty");
    db->x("INSERT OR REPLACE INTO cloud_folders VALUES ('drv-a', 'Weddings', 1)");
    cfg->set("cloud_team", c.stored_team);
    sync->sign_in(c.email, "pw");
    EXPECT_EQ(count("SELECT COUNT(*) FROM cloud_dirty"), c.resends ? 1 : 0) << c.email << " after " << c.stored_team;
    EXPECT_EQ(count("SELECT COUNT(*) FROM cloud_folders"), c.resends ? 0 : 1) << c.email;
  }
}

TEST_F(Account, RefusedSignInReachesTheCallerAndChangesNothing) {
  cfg->set("cloud_token", "");
  try {
    sync->sign_in("anna@studio.com", "wrong");
    FAIL() << "signed in";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.status, 401);
    EXPECT_EQ(json::parse(e.body)["error"], "Wrong email or password.");
  }
  EXPECT_FALSE(sync->enabled());
  // Neither the password nor the body reached the log.
  EXPECT_EQ(log_text().find("wrong"), std::string::npos);
}

TEST_F(Account, AnswerWithoutTokenIsAnError) {
  cfg->set("cloud_token", "");
  // A success status is not enough: without a token in the answer the call throws and stores
  // nothing.
  cloud->script("POST /api/agent/login", Reply{200, R"({"user":{"email":"a@b.c"}})"});
  EXPECT_THROW(sync->sign_in("a@b.c", "pw"), ProtocolError);
  EXPECT_EQ(cfg->text("cloud_token"), "");
}

TEST_F(Account, SignUpAndJoinSignInAfterwards) {
  cfg->set("cloud_token", "");
  // Registered up front for the sign-in that follows each of the two calls.
  cloud->add_account("new@studio.com", "pw", "team-1");
  sync->sign_up("Studio", "Nora", "new@studio.com", "pw");
  // Signing out is local. The list of requests below has no entry for it.
  sync->sign_out();
  sync->join_studio("CODE-1", "Nora", "new@studio.com", "pw");
  std::vector<std::string> seen;
  for (const auto& r : cloud->requests()) seen.push_back(r.method + " " + r.path);
  EXPECT_EQ(seen, (std::vector<std::string>{"POST /api/signup", "POST /api/agent/login", "POST /api/join",
                                            "POST /api/agent/login"}));
  // The device fields are not part of this body; they go with the login request that follows.
  EXPECT_EQ(cloud->requests()[0].json_body(),
            json({{"studio", "Studio"}, {"name", "Nora"}, {"email", "new@studio.com"}, {"password", "pw"}}));
  EXPECT_EQ(cloud->requests()[2].json_body()["code"], "CODE-1");
  EXPECT_TRUE(sync->enabled());
}

TEST_F(Account, ForgotPasswordPassesTheAnswer) {
  EXPECT_EQ(sync->forgot_password("a@b.c"), json({{"sent", true}}));
  // An empty body under a success status is read as an empty object, not as a parse error.
  cloud->script("POST /api/password/forgot", Reply{200, ""});
  EXPECT_EQ(sync->forgot_password("a@b.c"), json::object());
}

TEST_F(Account, SignOutForgetsOnlyTheToken) {
  cfg->set("cloud_email", "anna@studio.com");
  sync->account();  // fills the cached studio
  sync->sign_out();
  EXPECT_FALSE(sync->enabled());
  EXPECT_EQ(sync->status(), "signed out");
  EXPECT_EQ(sync->team(), json::object());
  EXPECT_EQ(cfg->text("cloud_email"), "anna@studio.com");
  EXPECT_EQ(cfg->text("cloud_team"), "team-1");
  // Counted before the call to show that a signed-out account() answers from the settings without
  // asking the cloud.
  const auto requests = cloud->requests().size();
  EXPECT_EQ(sync->account(), json({{"signed_in", false}, {"url", cloud->url()}, {"needs_url", false},
                                   {"email", "anna@studio.com"}}));
  EXPECT_EQ(cloud->requests().size(), requests);
}

TEST_F(Account, AccountRecordsFailuresAndStillAnswers) {
  cfg->set("cloud_email", "anna@studio.com");
  EXPECT_EQ(sync->account(), json({{"signed_in", true}, {"url", cloud->url()}, {"email", "anna@studio.com"},
                                   {"team", {{"id", "team-1"}}}}));
  // The first account() call cached the studio, so this failure can be answered with the old
  // value.
  cloud->script("GET /api/agent/ping", Reply{500, "boom"});
  const json summary = sync->account();
  EXPECT_EQ(summary["team"], json({{"id", "team-1"}}));  // the cached one
  EXPECT_EQ(sync->last_error(), "cloud: HTTP 500: boom");
  // The token is still stored. With the address gone the summary carries needs_url, which the
  // signed-in summary above does not have.
  cfg->set("cloud_url", "");
  EXPECT_EQ(sync->account()["needs_url"], true);
}

TEST_F(Account, ConnectionTestMessages) {
  cfg->set("cloud_token", "");
  // The missing token is noticed before anything is sent.
  EXPECT_EQ(sync->test(), std::make_pair(false, std::string(NOT_SIGNED_IN)));
  EXPECT_TRUE(cloud->requests().empty());

  cfg->set("cloud_token", FakeCloud::TOKEN);
  // 401 and 404 get a hint in brackets, other statuses only the number. The body is cut to 300
  // characters, and a byte that is not UTF-8 is dropped here, where a JSON request would replace
  // it.
  struct Case {
    int status;
    std::string body, message;
  } cases[] = {
      {401, "{\"error\":\"no\"}", "HTTP 401 (this computer needs to sign in again): {\"error\":\"no\"}"},
      {404, "gone\xFF", "HTTP 404 (the Plenvik service could not be found at this address): gone"},
      {500, std::string(400, 'y'), "HTTP 500: " + std::string(300, 'y')},
  };
  for (const auto& c : cases) {
    cloud->script("GET /api/agent/ping", Reply{c.status, c.body});
    EXPECT_EQ(sync->test(), std::make_pair(false, c.message));
  }
  // The result is not checked because a heartbeat returns false even though it was sent.
  sync->push_once();  // a heartbeat: the last push time is set
  ASSERT_GT(sync->last_push_time(), 0);
  EXPECT_EQ(sync->test(), std::make_pair(true, std::string(CONNECTED)));
  // A successful test sets the time back to zero, the same value a sign-in leaves.
  EXPECT_EQ(sync->last_push_time(), 0);
}

TEST_F(Account, ConnectionTestNamesAHostThatDoesNotResolve) {
  // The .invalid domain is reserved and never resolves. With https the address gets past the
  // plain-HTTP refusal and reaches the name lookup.
  cfg->set("cloud_url", "https://studio-cloud.invalid");
  const auto [ok, message] = sync->test();
  EXPECT_FALSE(ok);
  // Searching backwards from position 0 can match only at the start, so this checks the prefix.
  // The system's own wording in between is left open.
  EXPECT_EQ(message.rfind("network: ", 0), 0u) << message;
  EXPECT_NE(message.find(" (check the address spelling and the internet connection)"), std::string::npos)
      << message;
}

}  // namespace
}  // namespace orvid::sync::testing
