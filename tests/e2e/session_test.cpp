/*
 * Drives pairs of sessions through key agreement, sealing, opening, forking, export and import,
 * and checks the exact texts, numbers and error messages that result. Most tests start from
 * agree(), which gives two sessions with crossed keys: what one side seals with its send key, the
 * other opens with its recv key. Keys, sender ids, counters and replay tables are read through the
 * exported JSON, since a session does not hand them out directly. Where a test needs an envelope
 * that Seal would not produce, it takes the key from the export and builds the text with sealRaw.
 * A strict Open changes the replay table of the receiving session, so the order of the Open calls
 * within a test matters.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "e2e/e2e.h"
#include "e2e_testing.h"

namespace tarnu::e2e {
namespace {

using testing::exported;
using testing::importJson;
using testing::keyOf;
using testing::sealRaw;

using namespace std::string_literals;

// The session code that agree() uses by default. aad() builds it in as well, so texts from sealRaw
// only authenticate for sessions made with this code.
constexpr const char* kCode = "123456789";

// One key agreement as it happens in a claim: the console initiates, the agent answers.
struct Agreement {
  std::shared_ptr<Session> console;
  std::shared_ptr<Session> agent;
};

// Each side passes its own key pair and the other's public key, but both name the console's key
// before the agent's. Only the last argument differs: true for the console, false for the agent,
// which is what crosses the send and recv keys.
Agreement agree(const char* code = kCode) {
  const KeyPair consoleKeys = *NewKeyPair();
  const KeyPair agentKeys = *NewKeyPair();
  const std::string c = consoleKeys.Public();
  const std::string a = agentKeys.Public();
  return {*Derive(consoleKeys, a, c, a, code, true), *Derive(agentKeys, c, c, a, code, false)};
}

// The associated data a session uses for a tool, for example "tarnu-e2e-v1|123456789|logs". It
// must match byte for byte, or openRaw and texts made with sealRaw fail at authentication before
// their content is looked at.
std::string aad(const char* tool) { return std::string("tarnu-e2e-v1|") + kCode + "|" + tool; }

// Turns success into a text of its own, so that a comparison with an expected message fails
// readably when the call opens something it should have refused.
std::string errorOf(const core::Result<Opened>& opened) {
  return opened ? "no error" : opened.error().message;
}

TEST(KeyPair, NewPairsAreDistinctAndPublicIs44Base64Characters) {
  const std::string a = NewKeyPair()->Public();
  const std::string b = NewKeyPair()->Public();
  // 32 bytes are ten groups of three and two left over: 11 groups of four characters, the last
  // ending in one padding sign.
  EXPECT_EQ(a.size(), 44u);
  EXPECT_EQ(core::base64Decode(a)->size(), 32u);
  EXPECT_NE(a, b);
}

TEST(Derive, BothSidesGetTheSameSasAndCrossedKeys) {
  auto [console, agent] = agree();
  EXPECT_EQ(console->SAS(), agent->SAS());
  EXPECT_THAT(console->SAS(), ::testing::MatchesRegex("[0-9]{3} [0-9]{3}"));
  EXPECT_EQ(keyOf(*console, "send"), keyOf(*agent, "recv"));
  EXPECT_EQ(keyOf(*console, "recv"), keyOf(*agent, "send"));
  // The two directions must not share a key. Otherwise a side could be handed its own message back
  // and would open it as the other's.
  EXPECT_NE(keyOf(*console, "send"), keyOf(*console, "recv"));
  EXPECT_EQ(agent->Code(), kCode);
  EXPECT_NE(exported(*console)["sender"], exported(*agent)["sender"]);
}

TEST(Derive, SwappingTheSaltOrderChangesTheSas) {
  const KeyPair consoleKeys = *NewKeyPair();
  const KeyPair agentKeys = *NewKeyPair();
  const std::string c = consoleKeys.Public();
  const std::string a = agentKeys.Public();
  auto right = *Derive(agentKeys, c, c, a, kCode, false);
  // Same key pair, same peer and so the same X25519 secret as in `right`; only the order of the
  // two public keys is reversed. The differences below therefore come from that order alone, which
  // both sides have to agree on.
  auto swapped = *Derive(agentKeys, c, a, c, kCode, false);
  EXPECT_NE(right->SAS(), swapped->SAS());
  EXPECT_NE(keyOf(*right, "send"), keyOf(*swapped, "send"));
}

TEST(Derive, RefusesBadPeerKeys) {
  const KeyPair own = *NewKeyPair();
  const std::string ownKey = own.Public();
  const std::string base64Of31 = core::base64Encode(core::Bytes(31, 7));
  const std::string base64Of33 = core::base64Encode(core::Bytes(33, 7));
  // The last entry is a valid key without its final padding sign: 43 of the 44 characters. It must
  // be refused like the others, so unpadded Base64 is not accepted as a second spelling.
  for (const std::string& peer :
       {std::string("not base64!"), base64Of31, base64Of33, std::string(ownKey.substr(0, 43))}) {
    auto session = Derive(own, peer, peer, ownKey, kCode, false);
    ASSERT_FALSE(session) << peer;
    EXPECT_EQ(session.error().message, "e2e: bad peer key") << peer;
  }
  // A low-order key would make the shared secret all zeros, known to anyone.
  const std::string zero = core::base64Encode(core::Bytes(32, 0));
  // 32 zero bytes are well-formed and pass the length check, so the refusal comes later, from the
  // X25519 step, with a message of its own.
  auto session = Derive(own, zero, zero, ownKey, kCode, false);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().message, "e2e: X25519 with a low-order peer key");
}

// Computed apart from this code: SHA-256 over "tarnu-claim-v2", the key bytes 00..1f and the
// name in UTF-8.
TEST(KeyCommitment, HashesLabelKeyAndNameInThatOrder) {
  const std::string key = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  const std::string commit = "Z0Sxcj5dF5wCbVNZU/+aTXBb+EaREn/H2cscR4rUTGc=";
  EXPECT_EQ(KeyCommitment(key, "Anna Müller"), commit);
  EXPECT_TRUE(MatchesCommitment(commit, key, "Anna Müller"));

  const std::string otherKey = NewKeyPair()->Public();
  // Each case changes one input of the matching call above and leaves the other two as they were,
  // so a match would show that this input is not checked.
  struct Case {
    const char* what;
    std::string commitment, key, op;
  } cases[] = {
      {"another key", commit, otherKey, "Anna Müller"},
      {"another name", commit, key, "Anna Muller"},
      {"a commitment that is not Base64", "not base64!", key, "Anna Müller"},
      {"a truncated commitment", commit.substr(0, 40), key, "Anna Müller"},
      {"a key of 31 bytes", commit, core::base64Encode(core::Bytes(31, 7)), "Anna Müller"},
  };
  for (const auto& c : cases) EXPECT_FALSE(MatchesCommitment(c.commitment, c.key, c.op)) << c.what;
  // A key that does not decode gives no commitment at all, rather than the hash of something else.
  EXPECT_FALSE(KeyCommitment("not base64!", "Anna"));
}

// The four bytes are read as one big-endian number, reduced modulo 1,000,000 and padded with zeros
// to six digits. 00 00 1b 82 is 7,042 and gives "007 042"; read in little-endian order it would be
// 2,182,807,552 and give "807 552".
TEST(Sas, FormatsBigEndianRemainderAsTwoGroupsOfThreeDigits) {
  struct Case {
    std::array<std::uint8_t, 4> material;
    const char* sas;
  };
  const Case cases[] = {
      {{0x00, 0x00, 0x1b, 0x82}, "007 042"},  // 7,042
      {{0x00, 0x0f, 0x42, 0x40}, "000 000"},  // 1,000,000
      {{0xdd, 0xe3, 0x0a, 0x1e}, "643 998"},  // 3,722,643,998
      {{0xff, 0xff, 0xff, 0xff}, "967 295"},  // 4,294,967,295
  };
  for (const auto& c : cases) EXPECT_EQ(formatSas(c.material), c.sas);
}

TEST(Seal, LayoutIsNonceCiphertextTagOfTheCompactEnvelope) {
  auto [console, agent] = agree();
  const std::string sender = exported(*agent)["sender"].get<std::string>();
  const core::Json args = {{"args", {{"path", "/tmp"}}}};

  auto first = agent->Seal("list_dir", args, 0);
  // A string that itself looks like JSON must stay a string: in envelope2 it appears quoted and
  // escaped, not as an object.
  auto second = agent->Seal("list_dir", core::Json("{\"a\":1}"), 7);
  auto third = agent->Seal("list_dir", 1, 8, "00112233445566ff");
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(first->n, 1u);
  EXPECT_EQ(second->n, 2u);

  // The expected texts are written out by hand because key order and the absence of blanks are
  // part of the format. `re` is left out when it is 0, as in the first envelope, and `to` when no
  // address is given, as in the first two.
  const std::string envelope1 = R"({"s":")" + sender + R"(","n":1,"b":{"args":{"path":"/tmp"}}})";
  const std::string envelope2 = R"({"s":")" + sender + R"(","n":2,"re":7,"b":"{\"a\":1}"})";
  const std::string envelope3 =
      R"({"s":")" + sender + R"(","n":3,"re":8,"to":"00112233445566ff","b":1})";
  // 24 bytes of nonce in front and 16 of tag behind; the ciphertext is exactly as long as the
  // envelope.
  EXPECT_EQ(core::base64Decode(first->text)->size(), 24 + envelope1.size() + 16);
  EXPECT_EQ(testing::openRaw(keyOf(*console, "recv"), aad("list_dir"), first->text), envelope1);
  EXPECT_EQ(testing::openRaw(keyOf(*console, "recv"), aad("list_dir"), second->text), envelope2);
  EXPECT_EQ(testing::openRaw(keyOf(*console, "recv"), aad("list_dir"), third->text), envelope3);
}

TEST(Seal, FreshNonceEachTime) {
  auto [console, agent] = agree();
  auto a = agent->Seal("logs", core::Json::object(), 0);
  auto b = agent->Seal("logs", core::Json::object(), 0);
  EXPECT_NE(core::base64Decode(a->text)->at(0), core::base64Decode(b->text)->at(0));
  // 32 Base64 characters stand for exactly 24 bytes, which is the whole nonce and nothing of the
  // ciphertext.
  EXPECT_NE(a->text.substr(0, 32), b->text.substr(0, 32));
}

TEST(Open, ReturnsPayloadAsRawJsonWithSenderAndNumbers) {
  auto [console, agent] = agree();
  auto request = console->Seal("list_dir", {{"args", {{"path", "/tmp"}}}}, 0);
  auto opened = agent->Open("list_dir", request->text, true);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(opened->payload, R"({"args":{"path":"/tmp"}})");
  EXPECT_EQ(opened->sender, exported(*console)["sender"].get<std::string>());
  EXPECT_EQ(opened->n, 1u);
  // The request was sealed with `re` 0, which is not written into the envelope; a missing field
  // reads back as 0.
  EXPECT_EQ(opened->re, 0u);

  // A reply names the number of the request it answers, so `re` is 1 on the way back, while its
  // own `n` comes from the agent's counter.
  auto reply = agent->Seal("list_dir", {{"output", "x"}}, opened->n);
  auto back = console->Open("list_dir", reply->text, true);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->payload, R"({"output":"x"})");
  EXPECT_EQ(back->re, 1u);
}

TEST(Open, AssociatedDataBindsToolAndCode) {
  auto [console, agent] = agree();
  auto sealed = console->Seal("logs", core::Json::object(), 0);
  EXPECT_EQ(errorOf(agent->Open("list_dir", sealed->text, true)),
            "e2e: authentication failed (tampered or wrong key)");

  // The same keys under another session code.
  core::Json other = exported(*agent);
  // Only the code changes and the keys stay, so this failure shows that the code is part of the
  // associated data.
  other["code"] = "987654321";
  EXPECT_EQ(errorOf((*importJson(other))->Open("logs", sealed->text, true)),
            "e2e: authentication failed (tampered or wrong key)");

  // A separate agreement under the same code: here the associated data matches and the keys do
  // not. The message is the same in each case, so it does not tell which part was wrong.
  auto stranger = agree().agent;
  EXPECT_EQ(errorOf(stranger->Open("logs", sealed->text, true)),
            "e2e: authentication failed (tampered or wrong key)");

  // Failed attempts consumed nothing: the right tool still opens it.
  EXPECT_TRUE(agent->Open("logs", sealed->text, true));
}

// Each row passes the checks of the rows before it and fails at the next one, which fixes the
// order. 40 bytes is the smallest possible length, 24 of nonce and 16 of tag: 39 are "too short",
// 40 zero bytes get as far as authentication, and an authentic empty plaintext gets as far as the
// payload.
TEST(Open, ChecksInOrderEncodingLengthAuthenticationPayload) {
  auto [console, agent] = agree();
  // The console's send key is the agent's recv key, so texts sealed with it are authentic for the
  // agent.
  const Key key = keyOf(*console, "send");
  struct Case {
    const char* what;
    std::string sealed;
    const char* error;
  };
  const Case cases[] = {
      {"not Base64", "AAAA!", "e2e: bad encoding"},
      {"missing padding", "AAA", "e2e: bad encoding"},
      {"39 bytes", core::base64Encode(core::Bytes(39, 0)), "e2e: too short"},
      {"40 bytes, not authentic", core::base64Encode(core::Bytes(40, 0)),
       "e2e: authentication failed (tampered or wrong key)"},
      {"40 bytes, authentic empty plaintext", sealRaw(key, aad("logs"), ""), "e2e: bad payload"},
      {"not JSON", sealRaw(key, aad("logs"), "{\"s\":"), "e2e: bad payload"},
      {"not an object", sealRaw(key, aad("logs"), "[1,2]"), "e2e: bad payload"},
      {"s not a string", sealRaw(key, aad("logs"), R"({"s":1,"n":1,"b":1})"), "e2e: bad payload"},
      {"n negative", sealRaw(key, aad("logs"), R"({"s":"a","n":-1,"b":1})"), "e2e: bad payload"},
      {"n fractional", sealRaw(key, aad("logs"), R"({"s":"a","n":1.5,"b":1})"), "e2e: bad payload"},
      {"re a string", sealRaw(key, aad("logs"), R"({"s":"a","n":1,"re":"1","b":1})"),
       "e2e: bad payload"},
      {"to a number", sealRaw(key, aad("logs"), R"({"s":"a","n":1,"re":1,"to":7,"b":1})"),
       "e2e: bad payload"},
      {"to another sender", sealRaw(key, aad("logs"), R"({"s":"a","n":1,"re":1,"to":"b","b":1})"),
       "e2e: reply meant for another sender"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf(agent->Open("logs", c.sealed, true)), c.error) << c.what;
  }
  // Confirms that the empty plaintext above really sits at the 40-byte limit and so tests the
  // boundary.
  EXPECT_EQ(core::base64Decode(sealRaw(key, aad("logs"), ""))->size(), 40u);
}

TEST(Open, ReadsEnvelopeFieldsLikeAnyRecordAndHandsOnThePayloadAsSealed) {
  auto [console, agent] = agree();
  const Key key = keyOf(*console, "send");
  // Expected results of one envelope. The defaults are what Open reports for absent fields, so a
  // row lists values only as far as they differ: "{}" opens with an empty sender, both numbers 0
  // and an empty payload.
  struct Case {
    const char* what;
    std::string envelope;
    const char* error;  // nullptr: opens with the fields below
    std::string sender = "";
    std::uint64_t n = 0;
    std::uint64_t re = 0;
    std::string payload = "";
  };
  // The payload is handed on as the text found in the envelope, so its length and spelling must
  // survive: this one is 100,000 characters long, and 1.50 in another row must not become 1.5.
  const std::string big(100000, 'x');
  const std::string own = exported(*agent)["sender"].get<std::string>();
  // A repeated key is judged by its last value only: an earlier "n":"x" does no harm, but a final
  // "n":"1" is refused. Numbers must be plain unsigned integers of at most 64 bits, so
  // 18446744073709551615 opens, while one more, -0 and 1e2 do not.
  const Case cases[] = {
      {"all fields", R"({"s":"a","n":2,"re":1,"b":{"k":[1,2]}})", nullptr, "a", 2, 1,
       R"({"k":[1,2]})"},
      {"addressed to this side", R"({"s":"a","n":2,"re":1,"to":")" + own + R"(","b":1})", nullptr,
       "a", 2, 1, "1"},
      {"payload kept as written", "{\"s\":\"a\",\"n\":2,\"b\": { \"k\" : 1.50 } }", nullptr, "a", 2,
       0, R"({ "k" : 1.50 })"},
      {"large payload", R"({"s":"a","n":1,"b":")" + big + R"("})", nullptr, "a", 1, 0,
       '"' + big + '"'},
      {"null fields count as absent", R"({"s":null,"n":null,"re":null,"b":null})", nullptr, "", 0,
       0, "null"},
      {"no payload", R"({"s":"a","n":3})", nullptr, "a", 3},
      {"empty object", "{}", nullptr},
      {"unknown keys ignored", R"({"x":[{"y":"\u00e4"}],"s":"a","n":1,"b":0,"z":null})", nullptr,
       "a", 1, 0, "0"},
      {"escaped key and sender", R"({"\u0073":"a\"b","n":1,"b":1})", nullptr, "a\"b", 1, 0, "1"},
      {"last of repeated keys counts", R"({"n":"x","s":1,"s":"a","n":4,"b":1,"b":2})", nullptr, "a",
       4, 0, "2"},
      {"largest n", R"({"s":"a","n":18446744073709551615,"b":1})", nullptr, "a",
       18446744073709551615u, 0, "1"},
      {"byte order mark, blanks and a NUL at the end", "\xef\xbb\xbf { \"n\" : 1 } \n\0 junk"s,
       nullptr, "", 1},
      {"repeated key of the wrong type last", R"({"s":"a","n":1,"n":"1","b":1})",
       "e2e: bad payload"},
      {"n beyond 64 bits", R"({"s":"a","n":18446744073709551616,"b":1})", "e2e: bad payload"},
      {"n minus zero", R"({"s":"a","n":-0,"b":1})", "e2e: bad payload"},
      {"n exponent", R"({"s":"a","n":1e2,"b":1})", "e2e: bad payload"},
      {"re negative", R"({"s":"a","n":1,"re":-1,"b":1})", "e2e: bad payload"},
      {"s an object", R"({"s":{},"n":1,"b":1})", "e2e: bad payload"},
      {"payload not JSON", R"({"s":"a","n":1,"b":[1,]})", "e2e: bad payload"},
      {"payload with invalid UTF-8", "{\"s\":\"a\",\"n\":1,\"b\":\"\xff\"}", "e2e: bad payload"},
      {"unknown key with a broken value", R"({"s":"a","n":1,"b":1,"x":tru})", "e2e: bad payload"},
      {"trailing text", R"({"s":"a","n":1,"b":1} {})", "e2e: bad payload"},
  };
  for (const auto& c : cases) {
    // Not strict, because the rows share one receiving session and reuse sender "a" with low or
    // missing numbers. A strict Open would refuse many of them as replays and hide what is tested
    // here.
    auto opened = agent->Open("logs", sealRaw(key, aad("logs"), c.envelope), false);
    if (c.error) {
      EXPECT_EQ(errorOf(opened), c.error) << c.what;
      // There is no opened value to look at after an error, so the field checks are skipped.
      continue;
    }
    ASSERT_TRUE(opened) << c.what << ": " << opened.error().message;
    EXPECT_EQ(opened->sender, c.sender) << c.what;
    EXPECT_EQ(opened->n, c.n) << c.what;
    EXPECT_EQ(opened->re, c.re) << c.what;
    EXPECT_EQ(opened->payload, c.payload) << c.what;
  }
}

TEST(Open, TamperedByteAnywhereFailsAuthentication) {
  auto [console, agent] = agree();
  const core::Bytes sealed = *core::base64Decode(console->Seal("logs", 1, 0)->text);
  // The first and last byte of the nonce, the first byte of the ciphertext and the last byte of
  // the tag, so that each part of the layout is hit.
  for (std::size_t at : {std::size_t{0}, std::size_t{23}, std::size_t{24}, sealed.size() - 1}) {
    // A new copy for each position keeps the change to a single byte.
    core::Bytes altered = sealed;
    altered[at] ^= 0x80;
    EXPECT_EQ(errorOf(agent->Open("logs", core::base64Encode(altered), true)),
              "e2e: authentication failed (tampered or wrong key)")
        << at;
  }
}

TEST(Replay, NumberZeroIsAlwaysRefused) {
  auto [console, agent] = agree();
  const std::string sealed =
      sealRaw(keyOf(*console, "send"), aad("logs"), R"({"s":"00000000000000aa","n":0,"b":1})");
  EXPECT_EQ(errorOf(agent->Open("logs", sealed, true)), "e2e: replayed message rejected");
  // Refused without leaving a trace in the replay table.
  EXPECT_EQ(exported(*agent)["last"], core::Json::object());
  // The same text opens when strict is off, so the refusal above was due to the number and not to
  // the envelope.
  EXPECT_TRUE(agent->Open("logs", sealed, false));
}

TEST(Replay, StrictlyIncreasingPerSender) {
  auto [console, agent] = agree();
  std::vector<std::string> sealed;
  // The counter starts at 1, so sealed[i] carries n = i + 1.
  for (int i = 0; i < 4; ++i) sealed.push_back(console->Seal("logs", i, 0)->text);

  EXPECT_TRUE(agent->Open("logs", sealed[0], true));
  EXPECT_EQ(errorOf(agent->Open("logs", sealed[0], true)), "e2e: replayed message rejected");
  // Gaps are allowed: n jumps from 1 to 4. The price is that 2 and 3 are refused from now on, as
  // the next checks show.
  EXPECT_TRUE(agent->Open("logs", sealed[3], true));
  // n 2 and 3 were never seen but are older than n 4.
  EXPECT_EQ(errorOf(agent->Open("logs", sealed[1], true)), "e2e: replayed message rejected");
  EXPECT_EQ(errorOf(agent->Open("logs", sealed[2], true)), "e2e: replayed message rejected");

  const std::string sender = exported(*console)["sender"].get<std::string>();
  // The table keeps one number for each sender, the highest one accepted, and not a list of those
  // seen.
  EXPECT_EQ(exported(*agent)["last"], core::Json({{sender, 4}}));

  // Without strict, replays open and the table stays as it is.
  auto again = agent->Open("logs", sealed[1], false);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->n, 2u);
  EXPECT_EQ(exported(*agent)["last"], core::Json({{sender, 4}}));
}

// A table that dropped the senders heard longest ago let their envelopes open again once 512
// others had been heard. A full table refuses new senders instead and forgets nothing, across
// export and import too.
TEST(Replay, AnEnvelopeOpenedOnceNeverOpensAgainWhateverTheNumberOfSenders) {
  auto [console, agent] = agree();
  // Each fork has a sender id of its own but the console's keys, so forks are a cheap way to fill
  // the agent's table with distinct senders.
  auto first = console->Fork();
  const std::string recorded = first->Seal("logs", 0, 0)->text;
  ASSERT_TRUE(agent->Open("logs", recorded, true));
  // Starts at 1 because `first` already holds one place: 511 more make the 512 that fill the table
  // exactly.
  for (std::size_t i = 1; i < kReplaySenders; ++i) {
    ASSERT_TRUE(agent->Open("logs", console->Fork()->Seal("logs", 0, 0)->text, true)) << i;
  }
  const std::string tooMany = "e2e: too many senders in this access (at most 512)";
  const std::string beyond = console->Fork()->Seal("logs", 0, 0)->text;
  EXPECT_EQ(errorOf(agent->Open("logs", beyond, true)), tooMany);
  // A full table still tells the two refusals apart: a known sender is judged by its number, and
  // only an unknown one is turned away for lack of room.
  EXPECT_EQ(errorOf(agent->Open("logs", recorded, true)), "e2e: replayed message rejected");
  // The senders it holds go on as before.
  EXPECT_TRUE(agent->Open("logs", first->Seal("logs", 1, 0)->text, true));
  EXPECT_EQ(exported(*agent)["last"].size(), kReplaySenders);

  auto resumed = Session::Import(agent->Export());
  ASSERT_TRUE(resumed) << resumed.error().message;
  // Equal exports show that import loses nothing of the table, the counter or the keys. The checks
  // below then repeat the refusals on the imported copy.
  EXPECT_EQ((*resumed)->Export(), agent->Export());
  EXPECT_EQ(errorOf((*resumed)->Open("logs", recorded, true)), "e2e: replayed message rejected");
  EXPECT_EQ(errorOf((*resumed)->Open("logs", beyond, true)), tooMany);
  // `first` has sealed n 1 and 2 before, and the imported table holds 2 for it, so this n 3 is
  // accepted.
  EXPECT_TRUE((*resumed)->Open("logs", first->Seal("logs", 2, 0)->text, true));
}

// The relay holds replies of the same tool to two lanes, each answering its lane's first request,
// and hands each lane the other's: the address inside the envelope gives the swap away.
TEST(Replay, AReplyAddressedToAnotherLaneIsRefused) {
  auto [console, agent] = agree();
  auto laneA = console->Fork();
  auto laneB = console->Fork();
  auto askA = agent->Open("file_get", laneA->Seal("file_get", 1, 0)->text, true);
  auto askB = agent->Open("file_get", laneB->Seal("file_get", 2, 0)->text, true);
  ASSERT_TRUE(askA && askB);
  // Both requests carry n 1 from their own lane's counter, so both replies carry `re` 1 and the
  // same keys open them. Only the sender id passed as the address distinguishes them.
  const std::string forA = agent->Seal("file_get", "a", askA->n, askA->sender)->text;
  const std::string forB = agent->Seal("file_get", "b", askB->n, askB->sender)->text;

  EXPECT_EQ(errorOf(laneA->Open("file_get", forB, true)), "e2e: reply meant for another sender");
  EXPECT_EQ(errorOf(laneB->Open("file_get", forA, true)), "e2e: reply meant for another sender");
  // Refused before the replay table moved: the right replies still open.
  auto a = laneA->Open("file_get", forA, true);
  // The agent sealed forA as n 1 and forB as n 2. Had laneA recorded the refused forB, its table
  // would stand at 2 and forA would now be rejected as a replay.
  auto b = laneB->Open("file_get", forB, true);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->payload, R"("a")");
  EXPECT_EQ(b->payload, R"("b")");
}

// Forks count separately, so equal numbers are normal. The agent accepts both because its table is
// kept by sender id and each fork has a new one.
TEST(Fork, TwoForksSealingNumberOneAreBothAccepted) {
  auto [console, agent] = agree();
  auto forkA = console->Fork();
  auto forkB = console->Fork();
  EXPECT_EQ(forkA->SAS(), console->SAS());
  EXPECT_EQ(forkA->Code(), console->Code());

  auto a = forkA->Seal("logs", "a", 0);
  auto b = forkB->Seal("logs", "b", 0);
  EXPECT_EQ(a->n, 1u);
  EXPECT_EQ(b->n, 1u);
  auto openedA = agent->Open("logs", a->text, true);
  auto openedB = agent->Open("logs", b->text, true);
  ASSERT_TRUE(openedA && openedB);
  EXPECT_NE(openedA->sender, openedB->sender);
  EXPECT_NE(openedA->sender, exported(*console)["sender"]);
  // One entry for each fork. The console itself has sent nothing yet and has no place in the
  // table.
  EXPECT_EQ(exported(*agent)["last"].size(), 2u);
  // The original keeps its own counter.
  EXPECT_EQ(console->Seal("logs", 1, 0)->n, 1u);
}

TEST(Export, KeysInOrderAndImportContinuesTheSession) {
  auto [console, agent] = agree();
  auto request = console->Seal("logs", 1, 0);
  ASSERT_TRUE(agent->Open("logs", request->text, true));
  // Two seals bring the counter to 2, so the export below carries a counter as well as a replay
  // table and the import has both to restore.
  agent->Seal("logs", 1, 1);
  agent->Seal("logs", 2, 1);

  const core::Json json = exported(*agent);
  std::vector<std::string> keys;
  // Collected in the order in which the JSON object yields them, which is not alphabetical: the
  // order of the keys in the exported text is part of what is checked.
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"code", "send", "recv", "sender", "seq", "last", "sas"}));
  EXPECT_EQ(json["seq"], 2);

  auto resumed = Session::Import(agent->Export());
  ASSERT_TRUE(resumed) << resumed.error().message;
  auto& copy = *resumed;
  EXPECT_EQ(copy->Export(), agent->Export());
  EXPECT_EQ(copy->SAS(), agent->SAS());
  EXPECT_EQ(copy->Code(), kCode);
  auto next = copy->Seal("logs", 3, 0);
  // The copy goes on after the exported `seq` of 2. Starting again at 1 would reuse numbers, and a
  // peer that had seen the earlier ones would refuse the messages as replays.
  EXPECT_EQ(next->n, 3u);
  EXPECT_EQ(console->Open("logs", next->text, true)->sender, json["sender"]);
  // The request was opened before the export, so the imported table must still know its number.
  EXPECT_EQ(errorOf(copy->Open("logs", request->text, true)), "e2e: replayed message rejected");
}

TEST(Export, FreshSessionWritesEveryKeyWithAnEmptyTable) {
  auto [console, agent] = agree();
  const core::Json json = exported(*agent);
  EXPECT_EQ(json["seq"], 0);
  EXPECT_EQ(json["last"], core::Json::object());
  EXPECT_EQ(json["code"], kCode);
}

TEST(Import, MissingOrNullTableIsEmpty) {
  auto [console, agent] = agree();
  // Covers both spellings of "no table": the key set to null and the key taken out. Each must
  // import as an empty table and be written as {} again.
  for (bool remove : {false, true}) {
    core::Json json = exported(*agent);
    if (remove) {
      json.erase("last");
    } else {
      json["last"] = nullptr;
    }
    auto imported = importJson(json);
    ASSERT_TRUE(imported) << imported.error().message;
    EXPECT_EQ(exported(**imported)["last"], core::Json::object());
    // On the second pass the console seals n 2, which an empty table accepts just as well as n 1.
    EXPECT_TRUE((*imported)->Open("logs", console->Seal("logs", 1, 0)->text, true));
  }
}

TEST(Import, RefusesBrokenTexts) {
  auto [console, agent] = agree();
  const core::Json good = exported(*agent);
  // Replaces one field in a copy of a good export, so that each refusal can be put down to that
  // field alone.
  auto with = [&](const char* key, core::Json value) {
    core::Json json = good;
    json[key] = std::move(value);
    return core::base64Encode(core::dump(json));
  };
  core::Json oversized = core::Json::object();
  // Runs up to and including kReplaySenders, which gives 513 entries, one more than the table may
  // hold.
  for (std::size_t i = 0; i <= kReplaySenders; ++i) oversized[std::to_string(i)] = 1;
  struct Case {
    const char* what;
    std::string text;
    const char* error;
  };
  // Three stages are told apart: the outer text (Base64, then JSON), the type and range of each
  // field, and the length of the keys. A null key ends up with the wrong lengths, as "invalid
  // session". "e30" is "{}" in Base64 without its padding sign and is refused at the first stage.
  const Case cases[] = {
      {"send of 31 bytes", with("send", core::base64Encode(core::Bytes(31, 1))),
       "e2e: invalid session"},
      {"recv of 33 bytes", with("recv", core::base64Encode(core::Bytes(33, 1))),
       "e2e: invalid session"},
      {"send null", with("send", nullptr), "e2e: invalid session"},
      {"send not Base64", with("send", "*"), "e2e: exported session has a malformed field"},
      {"seq a string", with("seq", "3"), "e2e: exported session has a malformed field"},
      {"last a list", with("last", core::Json::array()),
       "e2e: exported session has a malformed field"},
      {"last with a negative count", with("last", {{"a", -1}}),
       "e2e: exported session has a malformed field"},
      {"last larger than a session ever holds", with("last", oversized),
       "e2e: exported session has a malformed field"},
      {"not JSON", core::base64Encode("{"), "e2e: exported session is not JSON"},
      {"not Base64", "e30", "e2e: exported session is not Base64"},
  };
  for (const auto& c : cases) {
    auto imported = Session::Import(c.text);
    ASSERT_FALSE(imported) << c.what;
    EXPECT_EQ(imported.error().message, c.error) << c.what;
  }
}

// Many command tasks seal and open on the agent's one crypto session while a watchdog exports
// it; run under ThreadSanitizer as well.
TEST(Concurrency, ManyThreadsGetUniqueIncreasingNumbers) {
  auto [console, agent] = agree();
  constexpr int kThreads = 8;
  constexpr int kPerThread = 150;

  // Each task receives from a console fork of its own, so its envelopes stay in order.
  std::vector<std::vector<std::string>> incoming(kThreads);
  for (auto& list : incoming) {
    auto fork = console->Fork();
    for (int i = 0; i < kPerThread; ++i) list.push_back(fork->Seal("logs", i, 0)->text);
  }

  std::vector<std::vector<Sealed>> outgoing(kThreads);
  std::atomic<int> openFailures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        auto opened = agent->Open("logs", incoming[t][i], true);
        // A fork's envelopes are opened in sealing order by one thread, so i = 0 must give n 1,
        // whatever the other threads do meanwhile.
        if (!opened || opened->n != static_cast<std::uint64_t>(i + 1)) ++openFailures;
        outgoing[t].push_back(*agent->Seal("logs", {{"t", t}, {"i", i}}, i + 1));
        // Exports at i = 0, 25, 50 and so on up to 125, six times in each thread, so that reading
        // the whole state overlaps with sealing and opening elsewhere.
        if (i % 25 == 0) {
          EXPECT_FALSE(agent->Export().empty());
        }
      }
    });
  }
  // All threads must have ended before the counters and lists are read, since `outgoing` has no
  // lock.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(openFailures, 0);

  std::vector<Sealed> all;
  for (const auto& list : outgoing) {
    // Within one thread the numbers must rise, though not by one: other threads take numbers in
    // between.
    for (std::size_t i = 1; i < list.size(); ++i) EXPECT_LT(list[i - 1].n, list[i].n);
    all.insert(all.end(), list.begin(), list.end());
  }
  // The lists interleave, so they are sorted by number before the checks. The strict Open below
  // needs that order too, since it refuses a number lower than the last one accepted.
  std::sort(all.begin(), all.end(), [](const Sealed& a, const Sealed& b) { return a.n < b.n; });
  for (std::size_t i = 0; i < all.size(); ++i) {
    // After sorting, the numbers must be exactly 1 to 1200 (8 threads with 150 each): a repeated
    // or skipped number would shift the rest and show here.
    ASSERT_EQ(all[i].n, i + 1);
    // Each number is the one inside its envelope; in order, the console accepts them all.
    auto opened = console->Open("logs", all[i].text, true);
    ASSERT_TRUE(opened) << opened.error().message;
    ASSERT_EQ(opened->n, i + 1);
  }

  const core::Json state = exported(*agent);
  // The final state agrees with both directions: 1200 numbers handed out, and one table entry for
  // each of the 8 forks, each standing at 150. A lost update would leave one of these too low.
  EXPECT_EQ(state["seq"], kThreads * kPerThread);
  ASSERT_EQ(state["last"].size(), static_cast<std::size_t>(kThreads));
  for (const auto& [sender, n] : state["last"].items()) EXPECT_EQ(n, kPerThread) << sender;
}

}  // namespace
}  // namespace tarnu::e2e
