/*
 * Keeps 256-entry pressed and held tables that the parser fills through onInput and that query
 * reads back. Each feed clears the request bits first, so its return value holds only what those
 * bytes raised. The end of input is stored in ended_ and becomes endedSeen_ only at the next
 * beginPump, which delays Esc reading as held by one pump.
 */
#include "platform/linux/console/key_state.h"

#include "platform/linux/console/virtual_keys.h"

namespace bankplay::console {
namespace {

bool isTextKey(int key) { return (key >= 'A' && key <= 'Z') || (key >= '0' && key <= '9'); }

bool inTable(int key) { return key >= 0 && key < 256; }

}  // namespace

void KeyState::beginPump() {
    if (ended_) endedSeen_ = true;
}

unsigned KeyState::feed(std::span<const std::uint8_t> bytes, std::chrono::milliseconds now) {
    requests_ = kRequestNone;
    parser_.feed(bytes, now, *this);
    return requests_;
}

unsigned KeyState::feed(std::string_view bytes, std::chrono::milliseconds now) {
    return feed(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), now);
}

void KeyState::endOfInput() {
    // finish comes first so that a pending ESC still arrives as an Esc press before the end is
    // flagged.
    parser_.finish(*this);
    ended_ = true;
}

void KeyState::endPump(std::chrono::milliseconds now) { parser_.expire(now, *this); }

void KeyState::setProtocolActive(bool active) {
    if (!active) releaseAll();
    protocolActive_ = active;
}

void KeyState::releaseAll() { held_.fill(false); }

SHORT KeyState::query(int key) {
    if (!inTable(key)) return 0;
    const auto index = static_cast<std::size_t>(key);
    const bool pressed = pressed_[index];
    // Clearing the bit means each press is reported by one query only. Under the protocol, an
    // arrow pressed and released between queries yields kPressed alone (0x0001); without the
    // protocol, the same press yields kDown | kPressed.
    pressed_[index] = false;
    bool down = held_[index] || (pressed && !tracksRelease(key));
    // Esc also reads down once it is latched, or once a pump has begun after the end of input.
    if (key == VK_ESCAPE) down = down || escapeLatched_ || endedSeen_;
    return static_cast<SHORT>((down ? kDown : 0) | (pressed ? kPressed : 0));
}

void KeyState::onInput(const InputEvent& event) {
    switch (event.kind) {
    case InputKind::Key: onKey(event.key, event.action); break;
    case InputKind::KeyboardProtocolReply:
        // Asked for once; a second answer changes nothing.
        if (!protocolOffered_) requests_ |= kRequestPushProtocol;
        protocolOffered_ = true;
        break;
    case InputKind::DeviceAttributesReply: deviceAttributesAnswered_ = true; break;
    case InputKind::Interrupt: requests_ |= kRequestInterrupt; break;
    case InputKind::Suspend: requests_ |= kRequestSuspend; break;
    case InputKind::Quit: requests_ |= kRequestQuit; break;
    }
}

void KeyState::onKey(int key, KeyAction action) {
    if (!inTable(key)) return;
    const auto index = static_cast<std::size_t>(key);
    if (action == KeyAction::Release) {
        held_[index] = false;
        return;
    }
    // A repeat counts as a press, as auto-repeated characters do without the
    // protocol.
    pressed_[index] = true;
    // Text keys, and every key without the protocol, get no held entry, since no release will come
    // to clear it.
    if (tracksRelease(key)) held_[index] = true;
    else if (key == VK_ESCAPE) escapeLatched_ = true;
}

bool KeyState::tracksRelease(int key) const { return protocolActive_ && !isTextKey(key); }

}  // namespace bankplay::console
