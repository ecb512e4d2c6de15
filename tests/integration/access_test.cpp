// What a supporter started ends with their access: a new grant, a release, Stop and the end of the
// connection end the stream, the input channel and the jobs of the supporter who held it.
#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "integration/stream_fixture.h"

namespace tarnu::testing {
namespace {

constexpr const char* kNotGranted = "access not granted by customer";

class AccessTest : public StreamTest {
 protected:
  // The activity line that reports the end of the job titled `title`, once it came.
  std::optional<agentcore::Activity> jobEnd(const std::string& title) {
    std::optional<agentcore::Activity> found;
    ui_->waitFor([&] {
      for (const auto& a : ui_->activities()) {
        if (a.text == "Skript fertig: " + title) found = a;
      }
      return found.has_value();
    });
    return found;
  }

  std::string startJob(const std::string& title) {
    auto reply = run("job_start", {{"script", "sleep 60"}, {"title", title}});
    EXPECT_EQ(reply.error, "");
    auto status = core::parse(reply.output);
    return status && status->contains("id") ? status->at("id").get<std::string>() : "";
  }

  static std::string move(double x) {
    return R"({"kind":"move","x":")" + std::to_string(x) + R"(","y":"0.5"})";
  }
};

TEST_F(AccessTest, SupporterReplacedByANewGrantLosesStreamInputAndJobs) {
  streaming();
  const std::string jobId = startJob("lang");
  input_->receive(move(0.5));
  ASSERT_TRUE(ui_->waitFor([&] { return !bridge_->events().empty(); }));

  auto bob = claimed(code_, "Bob");
  ASSERT_TRUE(bob);

  auto ended = jobEnd("lang");
  ASSERT_TRUE(ended) << "Anna's job ends with her access";
  EXPECT_EQ(ended->detail, "Exit -1");
  EXPECT_TRUE(ui_->waitFor([&] { return peer_->closed(); })) << "her peer connection is closed";

  // Her viewer gets nothing more and her input reaches nothing.
  const auto sent = video_->sent().size();
  bridge_->clearEvents();
  change(10, 10);
  input_->receive(move(0.25));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(video_->sent().size(), sent);
  EXPECT_TRUE(bridge_->events().empty());

  // Bob sees no job of hers.
  auto status = bob->exec(deadline(), "job_status", {{"id", jobId}});
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(status->error, "unknown job");
}

// Anna's stream waits in a slow capture start with a single frame behind it, and her input is
// being typed, when Bob is granted. What her work does once it goes on is hers alone: it neither
// lights the view or control for Bob nor names her in anything the person sees after the grant.
TEST_F(AccessTest, HandoverWhileAFrameAndInputAreInFlightNeverShowsTheOldSupporterAfterIt) {
  grant();
  FramePump pump(bridge_, twoColourPicture(300, 200));
  bridge_->setEventDelay(1ms);
  std::future<core::Result<std::vector<std::uint8_t>>> frame;
  std::future<core::Result<console::Console::Reply>> typing;
  struct Unpause {
    platform::FakeBridge& bridge;
    ~Unpause() { bridge.pauseStarts(false); }  // before the futures wait, however the test ends
  } unpause{*bridge_};
  bridge_->pauseStarts(true);
  ASSERT_EQ(run("stream_start", {{"sdp", "offer"}}).error, "");
  auto peer = peers_.last();
  ASSERT_TRUE(peer);
  auto input = peer->openChannel("input");
  auto video = peer->openChannel("video");
  frame = std::async(std::launch::async, [&] { return anna_->frame(deadline(), 0, 0); });
  typing = std::async(std::launch::async, [&] {
    return anna_->exec(deadline(), "input",
                       {{"kind", "text"}, {"text", std::string(1 << 20, 'a')}});
  });
  input->receive(move(0.5));
  ASSERT_TRUE(ui_->waitFor([&] {
    const auto s = session_->snapshot();
    return bridge_->startsWaiting() == 1 && s.viewing && s.control && bridge_->events().size() > 1;
  })) << "a capture start waits, and her frame and input are under way";

  auto bob = claimed(code_, "Bob");  // answered once the person was told of the grant
  ASSERT_TRUE(bob);
  const std::size_t statesBefore = ui_->states().size();
  const std::size_t activitiesBefore = ui_->activities().size();
  input->receive(move(0.25));  // her viewer goes on sending

  bridge_->pauseStarts(false);
  EXPECT_FALSE(frame.get()) << "her frame is sealed for nobody";
  auto typed = typing.get();
  ASSERT_TRUE(typed);
  EXPECT_EQ(typed->plainError, kNotGranted);
  // Her stream went on from its start to its end: the source was named, the capture let go.
  EXPECT_TRUE(video->waitFor([](const auto& sent) {
    return !sent.empty() && sent.front().text && sent.front().str() == "source:x11-shm";
  }));
  EXPECT_TRUE(ui_->waitFor([&] {
    return !bridge_->capturing() && bridge_->stops() == static_cast<int>(bridge_->starts().size());
  }));

  const auto states = ui_->states();
  std::size_t firstOfBob = 0;
  while (firstOfBob < states.size() && states[firstOfBob].op != "Bob") ++firstOfBob;
  ASSERT_LT(firstOfBob, statesBefore) << "Bob's grant was reported";
  for (std::size_t i = firstOfBob; i < states.size(); ++i) {
    EXPECT_EQ(states[i].op, "Bob") << "state " << i;
    EXPECT_FALSE(states[i].viewing) << "state " << i;
    EXPECT_FALSE(states[i].control) << "state " << i;
  }
  const auto activities = ui_->activities();
  for (std::size_t i = activitiesBefore; i < activities.size(); ++i) {
    EXPECT_NE(activities[i].op, "Anna") << activities[i].text;
  }
  const auto now = session_->snapshot();
  EXPECT_EQ(now.op, "Bob");
  EXPECT_FALSE(now.viewing || now.control);
}

enum class Ending { kRelease, kStop, kConnectionLost };

class AccessEndingTest : public AccessTest, public ::testing::WithParamInterface<Ending> {
 protected:
  void end() {
    switch (GetParam()) {
      case Ending::kRelease:
        ASSERT_TRUE(link_->send(agentcore::typedMessage("release")));
        break;
      case Ending::kStop:
        session_->Stop();
        break;
      case Ending::kConnectionLost:
        link_->drop();
        break;
    }
  }
};

TEST_P(AccessEndingTest, WhileAStreamGathersAndAJobRunsNothingIsLeftRunning) {
  peers_.holdGathering();
  timings_.gatherWait = 120s;  // only the end of the access can cut it short
  grant();
  const std::string jobId = startJob("wartet");
  auto starting = std::async(std::launch::async, [&] {
    return anna_->exec(deadline(5s), "stream_start", {{"sdp", "offer"}});
  });
  ASSERT_TRUE(ui_->waitFor([&] { return peers_.last() && peers_.last()->gathering(); }));

  end();
  EXPECT_TRUE(ui_->waitFor([&] { return peers_.last()->closed(); }))
      << "the half-made connection is closed";
  auto job = jobEnd("wartet");
  ASSERT_TRUE(job);
  EXPECT_EQ(job->detail, "Exit -1");
  if (GetParam() == Ending::kRelease) {
    auto reply = starting.get();
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->plainError, kNotGranted);
  }
}

TEST_P(AccessEndingTest, TheDesktopsSharingSessionEndsWithTheAccess) {
  grant();
  EXPECT_EQ(bridge_->remoteSessionEnds(), 0) << "a grant opens and ends nothing on the desktop";
  end();
  EXPECT_TRUE(ui_->waitFor([&] { return bridge_->remoteSessionEnds() == 1; }));
}

TEST_P(AccessEndingTest, AStreamWaitingInTheSystemsDialogDoesNotHoldTheEndBack) {
  bridge_->holdStarts(true);  // the system's dialog waits for the person
  grant();
  ASSERT_EQ(run("stream_start", {{"sdp", "offer"}}).error, "");
  auto peer = peers_.last();
  ASSERT_TRUE(peer);
  peer->openChannel("video");
  ASSERT_TRUE(ui_->waitFor([&] { return bridge_->startsWaiting() == 1; }));

  end();
  // The desktop's session (and its dialog) ends first, so the stream's close does not wait for
  // the person.
  EXPECT_TRUE(ui_->waitFor([&] { return bridge_->remoteSessionEnds() == 1; }));
  EXPECT_TRUE(ui_->waitFor([&] { return bridge_->startsWaiting() == 0; }));
  EXPECT_TRUE(ui_->waitFor([&] { return peer->closed(); }));
  bridge_->holdStarts(false);  // lets an end in the wrong order finish
}

INSTANTIATE_TEST_SUITE_P(Table, AccessEndingTest,
                         ::testing::Values(Ending::kRelease, Ending::kStop,
                                           Ending::kConnectionLost));

TEST_F(AccessTest, ANewSupporterGetsADesktopSessionOfTheirOwnAndTheOldEndSparesIt) {
  using Call = platform::FakeBridge::SessionCall;
  streaming();
  auto calls = bridge_->sessionCalls();
  ASSERT_FALSE(calls.empty());
  const std::uint64_t anna = calls.front().access;

  auto bob = claimed(code_, "Bob");
  ASSERT_TRUE(bob);
  ASSERT_TRUE(ui_->waitFor([&] { return bridge_->remoteSessionEnds() == 1; }));
  calls = bridge_->sessionCalls();
  ASSERT_EQ(calls.size(), 4u) << "granted, stream_start, Bob granted, Anna's end";
  const std::uint64_t bobs = calls[2].access;
  EXPECT_GT(bobs, anna);
  EXPECT_EQ(calls, (std::vector<Call>{{Call::Kind::kBegin, anna},
                                      {Call::Kind::kBegin, anna},
                                      {Call::Kind::kBegin, bobs},
                                      {Call::Kind::kEnd, anna}}))
      << "Bob's session begins before he can ask for anything; Anna's end names hers";
}

// What starts the screen explicitly, and so may show the system's dialog once more after the
// person declined it: a stream_start and the first frame of a view, never input or the frames
// that follow.
TEST_F(AccessTest, OnlyAnExplicitStartOfTheScreenMayAskThePersonAgain) {
  grant();
  FramePump pump(bridge_, twoColourPicture(300, 200));
  auto begins = [&] {
    int n = 0;
    for (const auto& c : bridge_->sessionCalls()) {
      n += c.kind == platform::FakeBridge::SessionCall::Kind::kBegin ? 1 : 0;
    }
    return n;
  };
  ASSERT_EQ(begins(), 1) << "the grant";
  struct Step {
    const char* what;
    std::function<void()> act;
    int begins;
  };
  auto frame = [&] { EXPECT_TRUE(anna_->frame(deadline(), 0, 0)); };
  auto input = [&] {
    EXPECT_EQ(run("input", {{"kind", "click"}, {"x", "0.5"}, {"y", "0.5"}}).error, "");
  };
  const Step steps[] = {
      {"input", input, 1},
      {"the first frame of a view", frame, 2},
      {"the next frame", frame, 2},
      {"input during the view", input, 2},
      {"the view's end", [&] { EXPECT_EQ(run("screen_end").output, "ok"); }, 2},
      {"the first frame of a new view", frame, 3},
      {"stream_start",
       [&] {
         EXPECT_EQ(run("stream_start", {{"sdp", "offer"}}).error, "");
       },
       4},
  };
  for (const auto& step : steps) {
    step.act();
    EXPECT_EQ(begins(), step.begins) << step.what;
  }
}

TEST_F(AccessTest, StreamStartAfterAReleaseIsRefusedWithoutAPeer) {
  grant();
  ASSERT_TRUE(link_->send(agentcore::typedMessage("release")));
  ASSERT_TRUE(ui_->waitForPhase("ready"));
  auto reply = anna_->exec(deadline(), "stream_start", {{"sdp", "offer"}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->plainError, kNotGranted);
  EXPECT_TRUE(peers_.peers().empty());
}

TEST_F(AccessTest, TwoStreamStartsInFlightWhileInputArrivesNeitherDeadlockNorShareAWidth) {
  timings_.gatherWait = 500ms;
  streaming({{"maxw", "100"}});
  EXPECT_EQ(frames(video_->sent())[0].width, 100);
  std::atomic<bool> flooding = true;
  std::thread flood([&] {
    for (int i = 0; flooding; ++i) input_->receive(move((i % 100) / 100.0));
  });
  // The second start is still gathering when the third arrives.
  peers_.holdGathering();
  auto second = std::async(std::launch::async, [&] {
    return anna_->exec(deadline(), "stream_start", {{"sdp", "second"}, {"maxw", "0"}});
  });
  ASSERT_TRUE(
      ui_->waitFor([&] { return peers_.peers().size() == 2 && peers_.last()->gathering(); }));
  auto third = anna_->exec(deadline(), "stream_start", {{"sdp", "third"}, {"maxw", "0"}});
  auto replaced = second.get();
  flooding = false;
  flood.join();
  ASSERT_TRUE(replaced && third) << "both answered";
  EXPECT_EQ(third->error, "");
  EXPECT_EQ(replaced->error, "stream closed") << "its stream was replaced while gathering";

  auto peers = peers_.peers();
  ASSERT_EQ(peers.size(), 3u);
  EXPECT_TRUE(peers[0]->closed());
  EXPECT_TRUE(peers[1]->closed());
  ASSERT_FALSE(peers[2]->closed());
  // The stream that stayed sends frames of its own width: the whole 300 pixels.
  auto video = peers[2]->openChannel("video");
  ASSERT_TRUE(ui_->waitFor([&] { return bridge_->capturing(); }));
  change(10, 10);
  ASSERT_TRUE(video->waitFor([](const auto& s) { return !frames(s).empty(); }));
  EXPECT_EQ(frames(video->sent())[0].width, 300);
}

TEST_F(AccessTest, RelayFrameOfAnotherDisplayDuringAStream) {
  bridge_->setDisplays({{.id = 1, .x = 0, .y = 0, .width = 300, .height = 200},
                        {.id = 2, .x = 300, .y = 0, .width = 120, .height = 80}});
  streaming();
  {
    FramePump pump(bridge_, twoColourPicture(120, 80));
    auto jpeg = anna_->frame(deadline(), 1, 0);
    ASSERT_TRUE(jpeg) << jpeg.error().message;
    auto picture = agentcore::decodeJpeg(*jpeg);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width(), 120);
  }
  // The stream goes on with its own display.
  const auto before = frames(video_->sent()).size();
  change(10, 10);
  ASSERT_TRUE(waitForFrames(before + 1));
  EXPECT_EQ(frames(video_->sent()).back().width, 300);
}

TEST_F(AccessTest, CaptureEndingUnderAStreamSendsAnErrorWithItsReasonAndEndsIt) {
  streaming();
  bridge_->endCapture("screen sharing: the desktop portal went away");
  ASSERT_TRUE(video_->waitFor([](const auto& sent) {
    return !sent.empty() && sent.back().text &&
           sent.back().str() == "error:screen sharing: the desktop portal went away";
  }));
  const auto sent = video_->sent().size();
  change(10, 10);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(video_->sent().size(), sent);
}

TEST_F(AccessTest, PersonIsToldWhatToPickBeforeTheSystemsDialogOnlyWhenItWillShow) {
  constexpr const char* kHint =
      "Bitte im Systemdialog »Teilen« wählen und »Fernsteuerung erlauben« einschalten";
  auto hints = [&] {
    int n = 0;
    for (const auto& a : ui_->activities()) n += a.text == kHint ? 1 : 0;
    return n;
  };
  bridge_->setAsksConsent(true);
  grant();
  EXPECT_EQ(hints(), 0) << "granting access shows no system dialog";
  EXPECT_EQ(run("input", {{"kind", "move"}, {"x", "0.5"}, {"y", "0.5"}}).error, "");
  EXPECT_EQ(hints(), 1);
  bridge_->setAsksConsent(false);  // the session is granted
  EXPECT_EQ(run("input", {{"kind", "move"}, {"x", "0.25"}, {"y", "0.5"}}).error, "");
  EXPECT_EQ(hints(), 1);
}

TEST_F(AccessTest, ViewingStaysWhileAStreamRunsOnAStillScreenAndDropsAfterItEnds) {
  timings_.viewIdle = 300ms;
  streaming();
  std::this_thread::sleep_for(4 * timings_.viewIdle);
  EXPECT_TRUE(session_->snapshot().viewing);
  ASSERT_EQ(run("stream_stop").output, "ok");
  EXPECT_TRUE(ui_->waitFor([&] { return !session_->snapshot().viewing; }));
}

TEST_F(AccessTest, HugeTextStopsAtTheLimitAndAReleaseEndsTheTypingWithinASecond) {
  grant();
  bridge_->setEventDelay(1ms);
  auto typing = std::async(std::launch::async, [&] {
    // Far more than one event may type, and still within one relay message.
    return anna_->exec(deadline(), "input",
                       {{"kind", "text"}, {"text", std::string(1 << 20, 'a')}});
  });
  ASSERT_TRUE(ui_->waitFor([&] { return bridge_->events().size() > 50; }));
  ASSERT_TRUE(link_->send(agentcore::typedMessage("release")));
  ASSERT_TRUE(ui_->waitForPhase("ready"));
  auto reply = typing.get();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->plainError, kNotGranted);
  const auto typed = bridge_->events().size();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(bridge_->events().size(), typed) << "nothing is typed after the release";
  EXPECT_LT(typed, agentcore::kMaxTextUnits);
}

}  // namespace
}  // namespace tarnu::testing
