// Presses keys for the player's test under Wine, through the system's input
// queue as a keyboard would: `send_keys tap A`, `send_keys down ESC`,
// `send_keys up ESC`. A tap is a press and a release at once; a key that must
// be seen held stays down until an `up` for it. Prints the wall-clock time
// the keys were sent.
#include "platform/windows/windows.h"

#include <cstdio>
#include <cstring>

namespace {

struct Key {
    const char* name;
    WORD code;
};

constexpr Key kKeys[] = {
    {"A", 'A'},    {"S", 'S'},        {"D", 'D'},         {"F", 'F'},        {"Q", 'Q'},
    {"W", 'W'},    {"E", 'E'},        {"R", 'R'},         {"LEFT", VK_LEFT}, {"RIGHT", VK_RIGHT},
    {"UP", VK_UP}, {"DOWN", VK_DOWN}, {"ESC", VK_ESCAPE},
};

INPUT keyEvent(WORD code, bool up) {
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = code;
    input.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
    return input;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 ||
        (std::strcmp(argv[1], "tap") != 0 && std::strcmp(argv[1], "down") != 0 && std::strcmp(argv[1], "up") != 0)) {
        std::fprintf(stderr, "usage: send_keys tap|down|up KEY\n");
        return 2;
    }
    const Key* key = nullptr;
    for (const Key& k : kKeys)
        if (std::strcmp(k.name, argv[2]) == 0) key = &k;
    if (key == nullptr) {
        std::fprintf(stderr, "send_keys: unknown key %s\n", argv[2]);
        return 2;
    }
    INPUT events[2];
    UINT count = 0;
    if (std::strcmp(argv[1], "up") != 0) events[count++] = keyEvent(key->code, false);
    if (std::strcmp(argv[1], "down") != 0) events[count++] = keyEvent(key->code, true);
    FILETIME now;
    GetSystemTimePreciseAsFileTime(&now);
    if (SendInput(count, events, sizeof(INPUT)) != count) {
        std::fprintf(stderr, "send_keys: SendInput failed: %lu\n", GetLastError());
        return 1;
    }
    // When the keys went out, in seconds since 1970, so that the test can
    // set it beside the moment the sound arrived.
    const unsigned long long ticks = (static_cast<unsigned long long>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    std::printf("%.3f\n", static_cast<double>(ticks - 116444736000000000ull) / 1e7);
    return 0;
}
