// lumora2-serve as a process, spoken to over real HTTP and WebSocket connections on 127.0.0.1:
// sessions on two avatars at once, each with its own render-stream child; a child killed ends
// its session only; a child that asks for a respawn gets one; every kind of bad request gets its
// status and one-line JSON error while a live session carries on; SIGTERM ends every child and
// leaves nothing behind.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "render_test_support.h"
#include "serve_support.h"

namespace lumora2::family::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Every malformed request, while a live session carries on.
struct BadRequest {
  const char* name;
  http::verb method;
  std::string target;  // "{id}" is the live session's id
  std::string body;
  std::string contentType;
  int status;
  const char* error;
};

class ServeRefuses : public ::testing::TestWithParam<BadRequest> {
 protected:
  static void SetUpTestSuite() {
    server_ = new Server({});
    session_ = new nlohmann::json(server_->readySession("ava"));
  }
  static void TearDownTestSuite() {
    delete server_;
    delete session_;
  }
  static Server* server_;
  static nlohmann::json* session_;
};
Server* ServeRefuses::server_ = nullptr;
nlohmann::json* ServeRefuses::session_ = nullptr;

TEST_P(ServeRefuses, WithItsStatusAndOneLineWhileTheSessionCarriesOn) {
  const BadRequest& bad = GetParam();
  const std::string id = session_->value("id", "");
  std::string target = bad.target;
  if (const auto at = target.find("{id}"); at != std::string::npos) target.replace(at, 4, id);
  std::map<std::string, std::string> headers;
  if (!bad.contentType.empty()) headers["Content-Type"] = bad.contentType;
  const Reply reply = server_->call(bad.method, target, bad.body, headers);
  EXPECT_EQ(reply.status, bad.status) << reply.body;
  EXPECT_EQ(reply.header("Content-Type"), "application/json");
  EXPECT_EQ(std::count(reply.body.begin(), reply.body.end(), '\n'), 1) << reply.body;
  EXPECT_THAT(reply.json().value("error", ""), HasSubstr(bad.error));
  // The session and the server go on.
  const Reply status = server_->call(http::verb::get, "/v1/sessions/" + id);
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.json().value("state", ""), "live");
  EXPECT_EQ(status.json().value("child", ""), "ready");
}

INSTANTIATE_TEST_SUITE_P(
    Requests, ServeRefuses,
    ::testing::Values(
        BadRequest{"UnknownSession", http::verb::get,
                   "/v1/sessions/0123456789abcdef0123456789abcdef", "", "", 404, "no such session"},
        BadRequest{"NotAnId", http::verb::delete_, "/v1/sessions/..%2f..%2fetc", "", "", 404,
                   "no such session"},
        BadRequest{"BadJson", http::verb::post, "/v1/sessions", "{avatar", "application/json", 400,
                   "must be JSON"},
        BadRequest{"WrongJson", http::verb::post, "/v1/sessions", R"({"avatar": 7})",
                   "application/json", 400, "{\"avatar\": \"<code>\"}"},
        BadRequest{"UnknownAvatar", http::verb::post, "/v1/sessions", R"({"avatar":"zed"})",
                   "application/json", 404, "no such avatar"},
        BadRequest{"OversizedJson", http::verb::post, "/v1/sessions", std::string(20000, ' '),
                   "application/json", 413, "larger than"},
        BadRequest{"UndecodableAudio", http::verb::post, "/v1/sessions/{id}/speech",
                   std::string(5000, 'x'), "audio/wav", 415, "not audio"},
        BadRequest{"EmptySpeech", http::verb::post, "/v1/sessions/{id}/speech", "", "audio/wav",
                   400, "no audio"},
        BadRequest{"GarbageSdp", http::verb::post, "/v1/sessions/{id}/whep", "v=0\r\nhello",
                   "application/sdp", 400, ""},
        BadRequest{"SdpAsJson", http::verb::post, "/v1/sessions/{id}/whep", "{}",
                   "application/json", 415, "application/sdp"},
        BadRequest{"TrickleAsText", http::verb::patch, "/v1/sessions/{id}/whep/1", "a=x",
                   "text/plain", 415, "application/trickle-ice-sdpfrag"},
        BadRequest{"NoViewerToEnd", http::verb::delete_, "/v1/sessions/{id}/whep/1", "", "", 404,
                   "no such viewer"},
        BadRequest{"NotAViewer", http::verb::delete_, "/v1/sessions/{id}/whep/x", "", "", 404,
                   "no such viewer"},
        BadRequest{"ViewerWithPut", http::verb::put, "/v1/sessions/{id}/whep/1", "", "", 405,
                   "use PATCH or DELETE"},
        BadRequest{"AudioWithoutUpgrade", http::verb::get, "/v1/sessions/{id}/audio", "", "", 426,
                   "WebSocket"},
        BadRequest{"WrongMethod", http::verb::put, "/v1/avatars", "", "", 405, "use GET"},
        BadRequest{"NoSuchPage", http::verb::get, "/etc/passwd", "", "", 404, "no such page"},
        BadRequest{"NoSuchEndpoint", http::verb::get, "/v1/things", "", "", 404,
                   "no such endpoint"},
        BadRequest{"SayEmpty", http::verb::post, "/v1/sessions/{id}/say", R"({"text": ""})",
                   "application/json", 400, "the text is empty"},
        BadRequest{"SaySpaces", http::verb::post, "/v1/sessions/{id}/say",
                   R"({"text": "  \t \n "})", "application/json", 400, "only spaces"},
        BadRequest{"SayControlCharacter", http::verb::post, "/v1/sessions/{id}/say",
                   R"({"text": "hi\u0007there"})", "application/json", 400,
                   "control character (U+0007, character 3)"},
        BadRequest{"SayTooLong", http::verb::post, "/v1/sessions/{id}/say",
                   "{\"text\": \"" + std::string(5001, 'a') + "\"}", "application/json", 413,
                   "has 5001 characters; at most 5000"},
        BadRequest{"SayOversizedBody", http::verb::post, "/v1/sessions/{id}/say",
                   std::string(70000, ' '), "application/json", 413, "larger than"},
        BadRequest{"SayNoText", http::verb::post, "/v1/sessions/{id}/say", R"({"words": "hi"})",
                   "application/json", 400, "{\"text\": "},
        BadRequest{"SayUnspeakableScript", http::verb::post, "/v1/sessions/{id}/say",
                   R"({"text": "Hello. Привет."})", "application/json", 422,
                   "the voice en-us+f3 cannot speak Cyrillic script"},
        BadRequest{"SayWithGet", http::verb::get, "/v1/sessions/{id}/say", "", "", 405,
                   "use POST"}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(Serve, OffersEveryAvatarAndThePage) {
  Server server({});
  const Reply avatars = server.call(http::verb::get, "/v1/avatars");
  ASSERT_EQ(avatars.status, 200);
  std::vector<std::string> codes;
  const nlohmann::json list = avatars.json();
  for (const auto& a : list["avatars"]) codes.push_back(a.value("code", ""));
  EXPECT_EQ(codes, (std::vector<std::string>{"ava", "bram"}));
  const Reply page = server.call(http::verb::get, "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.header("Content-Type"), HasSubstr("text/html"));
  EXPECT_EQ(server.call(http::verb::get, "/healthz").json().value("ok", false), true);
}

TEST(Serve, AskedForATokenRefusesEveryCallWithoutIt) {
  const fs::path dir = scratchDir("serve-token");
  std::ofstream(dir / "token") << "0123456789abcdef-secret\n";
  Server server({"--token-file", (dir / "token").string()});
  EXPECT_EQ(server.call(http::verb::get, "/v1/avatars").status, 401);
  EXPECT_EQ(server
                .call(http::verb::get, "/v1/avatars", "",
                      {{"Authorization", "Bearer 0123456789abcdef-secreT"}})
                .status,
            401);
  EXPECT_EQ(server
                .call(http::verb::get, "/v1/avatars", "",
                      {{"Authorization", "Bearer 0123456789abcdef-secret"}})
                .status,
            200);
  for (const char* open : {"/healthz", "/readyz", "/metrics"}) {
    EXPECT_EQ(server.call(http::verb::get, open).status, 200) << open << " needs no token";
  }
}

TEST(Serve, WhenFullSaysSoAndWhenToComeBack) {
  Server server({"--max-sessions", "1"});
  const nlohmann::json body{{"avatar", "ava"}};
  EXPECT_EQ(server.postJson("/v1/sessions", body).status, 201);
  const Reply full = server.postJson("/v1/sessions", body);
  EXPECT_EQ(full.status, 503);
  EXPECT_FALSE(full.header("Retry-After").empty());
  EXPECT_THAT(full.json().value("error", ""), HasSubstr("full"));
  EXPECT_EQ(full.json().value("reason", ""), "max_sessions");
  const Reply ready = server.call(http::verb::get, "/readyz");
  EXPECT_EQ(ready.status, 503) << "a balancer sends the next session elsewhere";
  EXPECT_EQ(ready.json().value("reason", ""), "full");
  EXPECT_THAT(server.call(http::verb::get, "/metrics").body,
              HasSubstr("lumora2_sessions_refused_total{reason=\"max_sessions\"} 1"));
}

// Two sessions on two avatars, each with a child of its own; killing one child ends its session
// alone, with the reason where the page asks.
TEST(Serve, AChildKilledEndsOnlyItsOwnSession) {
  Server server({"--render-processes", "per-session"});
  const nlohmann::json a = server.readySession("ava");
  const nlohmann::json b = server.readySession("bram");
  ASSERT_NE(a["id"], b["id"]);
  const pid_t childA = a.value("child_pid", -1), childB = b.value("child_pid", -1);
  ASSERT_TRUE(alive(childA));
  ASSERT_TRUE(alive(childB));
  ASSERT_NE(childA, childB);
  EXPECT_EQ(b.value("avatar", ""), "bram");
  // A child holds nothing of the server's: a client connection it inherited would outlive the
  // server's own end of it and swallow the requests sent on it.
  for (const pid_t child : {childA, childB}) {
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(child) + "/fd")) {
      std::error_code ec;
      EXPECT_THAT(fs::read_symlink(fd.path(), ec).string(), ::testing::Not(HasSubstr("socket:")))
          << "the child holds " << fd.path();
    }
  }

  ::kill(childA, SIGKILL);
  Reply gone;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline) {
    gone = server.call(http::verb::get, "/v1/sessions/" + a.value("id", ""));
    if (gone.status == 404) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(gone.status, 404);
  EXPECT_THAT(gone.json().value("error", ""),
              HasSubstr("the render process ended with exit status 137"));
  const Reply still = server.call(http::verb::get, "/v1/sessions/" + b.value("id", ""));
  EXPECT_EQ(still.status, 200);
  EXPECT_EQ(still.json().value("child", ""), "ready");
  EXPECT_TRUE(alive(childB));
  int sessions = 0;
  for (int i = 0;
       i < 100 &&
       (sessions = server.call(http::verb::get, "/healthz").json().value("sessions", 0)) != 1;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(sessions, 1) << "the ended session is still counted";
}

// Streamed speech over the WebSocket: PCM in binary messages, then {"end": true}, which is
// answered with the utterance and its length (bad messages: serve_hostile_test).
TEST(Serve, TheAudioSocketTakesPcm) {
  Server server({});
  const nlohmann::json session = server.readySession("ava");
  net::io_context io;
  {
    auto ws = server.audioSocket(io, session.value("id", ""));
    std::vector<std::int16_t> pcm(8000);
    for (std::size_t i = 0; i < pcm.size(); ++i) {
      pcm[i] = std::int16_t(9000 * std::sin(2 * M_PI * 220.0 * double(i) / kRate));
    }
    ws->binary(true);
    for (int k = 0; k < 3; ++k) ws->write(net::buffer(pcm.data(), pcm.size() * 2));
    ws->text(true);
    ws->write(net::buffer(std::string(R"({"end": true})")));
    const nlohmann::json reply = readAnswer(*ws);
    EXPECT_DOUBLE_EQ(reply.value("duration", 0.0), 1.5) << reply.dump();
    EXPECT_GE(reply.value("utterance", 0), 1);
    ws->close(websocket::close_code::normal);
  }
  const Reply status = server.call(http::verb::get, "/v1/sessions/" + session.value("id", ""));
  EXPECT_EQ(status.json().value("state", ""), "live");
  EXPECT_EQ(status.json().value("utterances_queued", 0), 1) << "the streamed utterance waits "
                                                               "for a viewer";
}

// Text to say is taken at once with its utterance and length, spoken in the avatar's own voice (a
// female one for ava, a male one for bram) as one item; the first of its five sentences is made
// long before the last.
TEST(Serve, SaysTextInTheAvatarsVoice) {
  Server server({});
  std::map<std::string, std::string> voices;
  const nlohmann::json avatars = server.call(http::verb::get, "/v1/avatars").json();
  for (const auto& a : avatars["avatars"]) voices[a.value("code", "")] = a.value("voice", "");
  EXPECT_EQ(voices,
            (std::map<std::string, std::string>{{"ava", "en-us+f3"}, {"bram", "en-us+m3"}}));

  const nlohmann::json session = server.readySession("ava");
  const std::string id = session.value("id", "");
  const std::string text =
      "Hello there. I am Ava. I say what you type. Every word moves my mouth. Goodbye for now.";
  const Reply said = server.postJson("/v1/sessions/" + id + "/say", {{"text", text}});
  ASSERT_EQ(said.status, 202) << said.body;
  const nlohmann::json receipt = said.json();
  EXPECT_GE(receipt.value("utterance", 0), 1);
  EXPECT_EQ(receipt.value("voice", ""), "en-us+f3");
  // 17 words at about 2.5 a second (within a factor of 2), and the pauses around the sentences.
  const double pauses = 0.25 + 4 * 0.5 + 0.5;
  EXPECT_GT(receipt.value("duration", 0.0), 17 / 2.5 / 2 + pauses);
  EXPECT_LT(receipt.value("duration", 0.0), 17 / 2.5 * 2 + pauses);
  const nlohmann::json status = server.call(http::verb::get, "/v1/sessions/" + id).json();
  EXPECT_EQ(status.value("utterances_queued", 0), 1) << status.dump();
  ASSERT_TRUE(status["say_first_sentence_ms"].is_number()) << status.dump();
  EXPECT_LT(status["say_first_sentence_ms"].get<double>(), 1000.0);
  EXPECT_TRUE(status["say_to_first_frame_ms"].is_null()) << "no viewer, no frame sent";
  // The child renders the text ahead of a viewer: its speed is measured on it.
  const nlohmann::json rendered =
      server.awaitStatus(id, [](const auto& s) { return s.value("render_fps", 0.0) > 0; });
  EXPECT_GT(rendered.value("render_fps", 0.0), 20.0) << rendered.dump();
}

// --voice gives every avatar that voice; a voice that is not installed stops the server at once.
TEST(Serve, AVoiceAskedForSpeaksForEveryAvatar) {
  {
    Server server({"--voice", "de"});
    const nlohmann::json avatars = server.call(http::verb::get, "/v1/avatars").json();
    ASSERT_EQ(avatars["avatars"].size(), 2u) << avatars.dump();
    for (const auto& a : avatars["avatars"]) EXPECT_EQ(a.value("voice", ""), "de") << a.dump();
  }
  const fs::path dir = scratchDir("serve-voice");
  const fs::path family = generatedFamily().root;
  const Shell r =
      shell(commandLine({LUMORA2_SERVE_BIN, "--engine", (family / "vivra.model").string(),
                         "--avatars", family.string(), "--listen", "127.0.0.1:0", "--host",
                         LUMORA2_MODEL_BIN, "--voice", "nosuch"}),
            dir / "stderr");
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(readFile(dir / "stderr"),
              HasSubstr("error: espeak-ng has no voice called \"nosuch\""));
}

// A child that asks to be respawned (exit status 3: its engine failed two segments in a row) is
// replaced, and the session carries on.
TEST(Serve, AChildAskingForARespawnGetsOne) {
  const fs::path dir = scratchDir("serve-respawn");
  const fs::path faulty = dir / "family";
  ASSERT_EQ(shell("'" LUMORA2_FAMILY_BIN "' --out '" + faulty.string() +
                  "' --faulty-student --host '" LUMORA2_MODEL_BIN "' >/dev/null")
                .status,
            0);
  Server server({"--render-processes", "per-session"}, {}, {"LUMORA2_AUDIO_PREPROC=linear"},
                faulty);
  const nlohmann::json session = server.readySession("ava");
  const std::string id = session.value("id", "");
  // Recordings the faulty student cannot take (NaN), each one utterance.
  std::vector<float> audio(40 * 800, 0.0f);
  std::fill_n(audio.begin() + 8000, 12000, std::nanf(""));
  writeWav(dir / "nan.wav", audio, true);
  const std::string nan = readFile(dir / "nan.wav");
  for (int k = 0; k < 2; ++k) {
    EXPECT_EQ(server.call(http::verb::post, "/v1/sessions/" + id + "/speech", nan).status, 202);
  }
  nlohmann::json status;
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < deadline) {
    status = server.call(http::verb::get, "/v1/sessions/" + id).json();
    if (status.value("respawns", 0) >= 1 && status.value("child", "") == "ready") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_GE(status.value("respawns", 0), 1) << status.dump();
  EXPECT_EQ(status.value("state", ""), "live") << status.dump();
  EXPECT_NE(status.value("child_pid", -1), session.value("child_pid", -1));
}

// Three sessions speaking on one shared render process, which is killed: each moves to a new
// process, its segment is sent again, and every frame of its speech comes.
TEST(Serve, ASharedRenderProcessKilledMovesItsSessions) {
  Server server({"--render-processes", "1"});
  std::vector<nlohmann::json> sessions;
  for (const char* avatar : {"ava", "bram", "ava"}) sessions.push_back(server.readySession(avatar));
  const pid_t shared = sessions[0].value("child_pid", -1);
  ASSERT_TRUE(alive(shared));
  const std::string speech = speechWav(scratchDir("serve-shared-kill"), 6.0);
  for (const auto& s : sessions) {
    const std::string target = "/v1/sessions/" + s.value("id", "") + "/speech";
    EXPECT_EQ(s.value("child_pid", -1), shared);
    EXPECT_EQ(server.call(http::verb::post, target, speech).status, 202);
  }
  ::kill(shared, SIGKILL);
  for (const auto& s : sessions) {
    const nlohmann::json status = server.awaitStatus(s.value("id", ""), [](const auto& now) {
      return now.value("respawns", 0) >= 1 && now.value("frames_rendered", 0) >= 80;
    });
    EXPECT_EQ(status.value("state", ""), "live") << status.dump();
    EXPECT_EQ(status.value("child", ""), "ready") << status.dump();
    EXPECT_GE(status.value("frames_rendered", 0), 80) << status.dump();
    EXPECT_NE(status.value("child_pid", -1), shared);
    EXPECT_TRUE(alive(status.value("child_pid", -1)));
  }
}

// SIGTERM ends every child and the server, exit status 0, and nothing stays in TMPDIR.
TEST(Serve, SigtermEndsEveryChildAndLeavesNothingBehind) {
  const fs::path tmp = scratchDir("serve-sigterm");
  Server server({}, tmp);
  const nlohmann::json a = server.readySession("ava");
  const nlohmann::json b = server.readySession("bram");
  const fs::path dir = scratchDir("serve-sigterm-upload");
  EXPECT_EQ(
      server.call(http::verb::post, "/v1/sessions/" + a.value("id", "") + "/speech", speechWav(dir))
          .status,
      202);
  ::kill(server.pid(), SIGTERM);
  EXPECT_EQ(server.waitFor(std::chrono::seconds(30)), 0);
  EXPECT_FALSE(alive(a.value("child_pid", -1)));
  EXPECT_FALSE(alive(b.value("child_pid", -1)));
  EXPECT_TRUE(fs::is_empty(tmp)) << "left in TMPDIR: " << fs::directory_iterator(tmp)->path();
}

}  // namespace
}  // namespace lumora2::family::test
