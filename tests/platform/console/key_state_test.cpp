/*
 * Tests KeyState, which turns input bytes into per-key answers to queries. kDown means the key is
 * held, and kPressed means it was pressed since that key's last query. Input goes through pumps,
 * each a beginPump, fed bytes and an endPump given the current time, so that a pending ESC can
 * time out. The tests cover legacy input, where Esc stays down once pressed, and protocol input,
 * where releases clear keys. They also cover the request bits that feed returns for replies and
 * control keys, and how the end of input turns into a held Esc.
 */
#include "platform/linux/console/key_state.h"

#include <gtest/gtest.h>

#include "platform/linux/console/virtual_keys.h"

namespace bankplay::console {
namespace {

using std::chrono::milliseconds;

constexpr SHORT kDown = KeyState::kDown;
constexpr SHORT kPressed = KeyState::kPressed;
// A freshly pressed key that is still held answers with both bits.
constexpr SHORT kDownPressed = static_cast<SHORT>(kDown | kPressed);

// One pump of input as the console layer runs it: begin, bytes, (end of
// input,) end.
void pump(KeyState& keys, std::string_view bytes, int atMs, bool ended = false) {
    keys.beginPump();
    keys.feed(bytes, milliseconds{atMs});
    if (ended) keys.endOfInput();
    keys.endPump(milliseconds{atMs});
}

// A query clears only that key's press bit. Codes that name no key, such as -1 and 0x1234, answer
// 0.
TEST(KeyStatePressed, SeveralPressesBetweenQueriesCountOnceAndPerKey) {
    KeyState keys;
    pump(keys, "aaAs", 0);
    EXPECT_EQ(keys.query('A'), kDownPressed);
    EXPECT_EQ(keys.query('A'), 0) << "the press was reported by the previous query";
    EXPECT_EQ(keys.query('S'), kDownPressed) << "querying A leaves S alone";
    EXPECT_EQ(keys.query('D'), 0);
    EXPECT_EQ(keys.query(-1), 0);
    EXPECT_EQ(keys.query(0x1234), 0);
}

// Presses from several pumps between two queries show up in the next query.
TEST(KeyStatePressed, PressesOfConsecutivePumpsAreSeenByTheNextQuery) {
    KeyState keys;
    pump(keys, "\x1b[A", 0);
    pump(keys, "\x1b[A", 16);
    EXPECT_EQ(keys.query(VK_UP) & kPressed, kPressed);
    pump(keys, "\x1b[A", 32);
    EXPECT_EQ(keys.query(VK_UP) & kPressed, kPressed) << "auto-repeat counts as new presses";
}

// The ESC fed at 0 is resolved by the empty pump at 100, the timeout.
TEST(KeyStateLegacy, EscIsDownFromItsPressOn) {
    KeyState keys;
    pump(keys, "\x1b", 0);
    EXPECT_EQ(keys.query(VK_ESCAPE), 0) << "a lone ESC is pending until the timeout";
    pump(keys, "", 100);
    EXPECT_EQ(keys.query(VK_ESCAPE), kDownPressed);
    EXPECT_EQ(keys.query(VK_ESCAPE), kDown) << "latched: no release will ever come";
    EXPECT_EQ(keys.query(VK_UP), 0);
}

// "[B" arrives at 16, within the timeout, so the ESC joins it. The pump at 400 then finds nothing
// pending to turn into Esc.
TEST(KeyStateLegacy, ArrowIsNeverTakenForEsc) {
    KeyState keys;
    pump(keys, "\x1b", 0);
    pump(keys, "[B", 16);
    pump(keys, "", 400);
    EXPECT_EQ(keys.query(VK_ESCAPE), 0);
    EXPECT_EQ(keys.query(VK_DOWN), kDownPressed);
}

// Press and release in the same pump leave the press bit but clear down. Later, the press at 16
// stays down across the empty pump at 200 until its release at 216.
TEST(KeyStateProtocol, EscTapBetweenQueriesIsPressedButNotDown) {
    KeyState keys;
    keys.setProtocolActive(true);
    pump(keys, "\x1b[27u\x1b[27;1:3u", 0);
    EXPECT_EQ(keys.query(VK_ESCAPE), kPressed) << "a tap must not end the run";

    pump(keys, "\x1b[27u", 16);
    EXPECT_EQ(keys.query(VK_ESCAPE), kDownPressed);
    pump(keys, "", 200);
    EXPECT_EQ(keys.query(VK_ESCAPE), kDown) << "held until its release arrives";
    pump(keys, "\x1b[27;1:3u", 216);
    EXPECT_EQ(keys.query(VK_ESCAPE), 0);
}

TEST(KeyStateProtocol, RepeatCountsAsPressAndReleaseClearsDown) {
    KeyState keys;
    keys.setProtocolActive(true);
    pump(keys, "\x1b[C", 0);
    EXPECT_EQ(keys.query(VK_RIGHT), kDownPressed);
    pump(keys, "\x1b[1;1:2C", 16);
    EXPECT_EQ(keys.query(VK_RIGHT), kDownPressed);
    pump(keys, "", 32);
    EXPECT_EQ(keys.query(VK_RIGHT), kDown);
    pump(keys, "\x1b[1;1:3C", 48);
    EXPECT_EQ(keys.query(VK_RIGHT), 0);
}

// Protocol mode still reports letters as plain text. Down lasts for one query only, because no
// release will come for them.
TEST(KeyStateProtocol, LettersStillArriveAsTextWithoutRelease) {
    KeyState keys;
    keys.setProtocolActive(true);
    pump(keys, "q", 0);
    EXPECT_EQ(keys.query('Q'), kDownPressed);
    EXPECT_EQ(keys.query('Q'), 0) << "no release will come, so it must not stay down";
}

// releaseAll and switching the protocol off both drop held keys, since their releases can no
// longer arrive.
TEST(KeyStateProtocol, HeldKeysAreForgottenWhenTheirReleasesCannotCome) {
    KeyState keys;
    keys.setProtocolActive(true);
    pump(keys, "\x1b[A\x1b[27u", 0);
    EXPECT_EQ(keys.query(VK_UP), kDownPressed);
    EXPECT_EQ(keys.query(VK_ESCAPE), kDownPressed);
    keys.releaseAll();
    EXPECT_EQ(keys.query(VK_UP), 0) << "after a stop";
    pump(keys, "\x1b[27u", 16);
    EXPECT_EQ(keys.query(VK_ESCAPE), kDownPressed);
    keys.setProtocolActive(false);
    EXPECT_EQ(keys.query(VK_ESCAPE), 0) << "after the protocol was popped";
}

// feed returns the requests found in its bytes as bits, and requests from the same feed are
// combined with OR. The protocol push is asked for only the first time its reply is seen.
TEST(KeyStateRequests, RepliesAndControlKeysBecomeRequests) {
    KeyState keys;
    EXPECT_EQ(keys.feed("\x1b[?1u", milliseconds{0}), kRequestPushProtocol);
    EXPECT_EQ(keys.feed("\x1b[?1u", milliseconds{1}), kRequestNone) << "the protocol is pushed once";
    EXPECT_FALSE(keys.deviceAttributesAnswered());
    EXPECT_EQ(keys.feed("\x1b[?62;22c", milliseconds{2}), kRequestNone);
    EXPECT_TRUE(keys.deviceAttributesAnswered());
    EXPECT_EQ(keys.feed("\x1b[99;5u\x1b[122;5u", milliseconds{3}), kRequestInterrupt | kRequestSuspend);
    EXPECT_EQ(keys.feed("\x1b[92;5ua", milliseconds{4}), kRequestQuit);
    EXPECT_EQ(keys.query('A'), kDownPressed);
}

// The pump that finds the end still shows the keys read with it, and Esc is not down yet. Only the
// next pump reports Esc as down.
TEST(KeyStateEndOfInput, KeysBeforeTheEndAreSeenByOneRoundFirst) {
    KeyState keys;
    pump(keys, "asdf", 0, /*ended=*/true);
    EXPECT_EQ(keys.query(VK_ESCAPE), 0);
    for (char key : {'A', 'S', 'D', 'F'}) EXPECT_EQ(keys.query(key) & kPressed, kPressed) << key;
    pump(keys, "", 16);
    EXPECT_EQ(keys.query(VK_ESCAPE) & kDown, kDown);
    EXPECT_TRUE(keys.inputEnded());
}

// At the end of input, a trailing ESC becomes Esc at once, without waiting for the timeout.
TEST(KeyStateEndOfInput, ResolvesAPendingEscAsEsc) {
    KeyState keys;
    pump(keys, "w\x1b", 0, /*ended=*/true);
    EXPECT_EQ(keys.query(VK_ESCAPE), kDownPressed);
    EXPECT_EQ(keys.query('W') & kPressed, kPressed);
}

}  // namespace
}  // namespace bankplay::console
