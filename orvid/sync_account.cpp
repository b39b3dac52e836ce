// Account operations: sign in, create or join a studio, forgotten password,
// sign out, the account summary and the connection test. The password only
// travels in these requests' bodies; neither it nor the token is ever logged.
#include "orvid/log.h"
#include "orvid/plat.h"
#include "orvid/sync.h"

namespace orvid::sync {

namespace {

std::string platform_name() {
  if (plat::IS_MAC()) return "Darwin";
  if (plat::IS_WIN()) return "Windows";
  // Any system that is neither Mac nor Windows is reported as Linux.
  return "Linux";
}

// A studio id as text, whatever JSON type the cloud used.
std::string id_text(const json& team) {
  // An empty object has no id and gives "". The number 42 and the string "42" both give 42, so the
  // comparison with the stored id doesn't depend on the JSON type.
  auto it = team.find("id");
  if (it == team.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

}  // namespace

json CloudSync::sign_in(const std::string& email, const std::string& password) {
  const json body = {{"email", email},
                     {"password", password},
                     {"machine_id", host_.machine_id()},
                     {"machine_name", host_.machine_name()},
                     {"platform", platform_name()},
                     {"app_version", config::APP_VERSION}};
  return _remember(_req("POST", "/api/agent/login", body, std::string()));
}

// Checks the answer before writing anything: without a usable token it throws, and settings and
// state stay as they were.
json CloudSync::_remember(const json& answer) {
  // contains() must come before [], since [] on a const json with a missing key is undefined
  // behaviour. A missing or malformed team becomes {}.
  json team = answer.is_object() && answer.contains("team") && answer["team"].is_object() ? answer["team"]
                                                                                          : json::object();
  const std::string team_id = id_text(team);
  // Worked out before the update below overwrites cloud_team. With 7 stored, an answer of 9 is a
  // change; an answer without an id is not.
  const bool changed = !team_id.empty() && team_id != cfg_.text("cloud_team");
  if (!answer.is_object() || !answer.contains("token") || !answer["token"].is_string() ||
      answer["token"].get<std::string>().empty())
    throw ProtocolError("the cloud's sign-in answer holds no token");
  std::string email;
  // The answer is known to be an object here. A missing email is stored as "" and doesn't fail the
  // sign-in.
  if (auto user = answer.find("user"); user != answer.end() && user->is_object()) {
    if (auto e = user->find("email"); e != user->end() && e->is_string()) email = e->get<std::string>();
  }
  cfg_.update([&](config::SettingsMap& m) {
    m["cloud_token"] = answer["token"].get<std::string>();
    m["cloud_email"] = email;
    m["cloud_team"] = team_id;
  });
  with_state([&](State& s) {
    s.team = team;
    s.status = STATUS_ONLINE;
    s.last_error.reset();
  });
  // With no beat on record, push_once() sends its next batch even when it holds no data.
  last_beat_.store(0);
  // The new studio holds none of this computer's folders, so the known part counts are dropped and
  // the folders queued again.
  if (changed) {
    try {
      mark_everything_dirty();
    } catch (const std::exception& e) {
      log::error("could not queue every folder for the new studio", e.what());
      // The token is already stored, so a failure here leaves a flag in the settings and the
      // sign-in still succeeds.
      cfg_.set("cloud_resend", true);
    }
  }
  wake_.set();
  return team;
}

// The sign-up answer is ignored; the token comes from the sign-in that follows. If the first
// request throws, no sign-in is tried.
json CloudSync::sign_up(const std::string& studio, const std::string& name, const std::string& email,
                        const std::string& password) {
  _req("POST", "/api/signup", json{{"studio", studio}, {"name", name}, {"email", email}, {"password", password}},
       std::string());
  return sign_in(email, password);
}

json CloudSync::join_studio(const std::string& code, const std::string& name, const std::string& email,
                            const std::string& password) {
  _req("POST", "/api/join", json{{"code", code}, {"name", name}, {"email", email}, {"password", password}},
       std::string());
  return sign_in(email, password);
}

json CloudSync::forgot_password(const std::string& email) {
  json answer = _req("POST", "/api/password/forgot", json{{"email", email}}, std::string());
  return answer.is_null() ? json::object() : answer;
}

// Only the token is cleared. The email stays for account() to show, and the team id lets
// _remember() tell whether the next sign-in is to another studio.
void CloudSync::sign_out() {
  cfg_.set("cloud_token", "");
  with_state([](State& s) {
    s.team = json::object();
    s.status = STATUS_SIGNED_OUT;
  });
}

// A failed ping doesn't throw: the summary still says signed in, with the last known team, and the
// error goes to last_error.
json CloudSync::account() {
  const std::string url = base();
  const std::string email = cfg_.text("cloud_email");
  if (!enabled())
    return json{{"signed_in", false}, {"url", url}, {"needs_url", url.empty()}, {"email", email}};
  try {
    const json answer = _req("GET", "/api/agent/ping");
    // An empty or missing team leaves the known one in place.
    if (answer.is_object() && answer.contains("team") && answer["team"].is_object() && !answer["team"].empty()) {
      with_state([&](State& s) { s.team = answer["team"]; });
    }
  } catch (const std::exception& e) {
    const std::string text = failure_text(e);
    with_state([&](State& s) { s.last_error = text; });
  }
  return json{{"signed_in", true}, {"url", url}, {"email", email}, {"team", team()}};
}

std::pair<bool, std::string> CloudSync::test() {
  if (!enabled()) return {false, NOT_SIGNED_IN};
  try {
    _req("GET", "/api/agent/ping");
    last_beat_.store(0);
    return {true, CONNECTED};
  } catch (const HttpError& e) {
    std::string hint;
    if (e.status == 401) hint = " (this computer needs to sign in again)";
    if (e.status == 404) hint = " (the Plenvik service could not be found at this address)";
    // A 401, for example, reads "HTTP 401 (this computer needs to sign in again): " and then the
    // answer's body; other statuses get no hint.
    return {false, "HTTP " + std::to_string(e.status) + hint + ": " + body_text(e.body)};
  } catch (const NetworkError& e) {
    std::string text = failure_text(e);
    if (e.host_not_found) text += " (check the address spelling and the internet connection)";
    return {false, text};
  } catch (const std::exception& e) {
    return {false, failure_text(e)};
  }
}

}  // namespace orvid::sync
