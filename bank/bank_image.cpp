#include "bank/bank_image.h"

#include "bank/byte_order.h"

#include "platform/memory.h"

#include <bit>
#include <cstdlib>
#include <cstring>

namespace bankplay {

void BankImage::Release::operator()(std::byte* p) const noexcept { VirtualFree(p, 0, MEM_RELEASE); }

std::optional<BankImage> BankImage::allocate(std::uint64_t fileLength) {
    if (fileLength > kMaxBankFileBytes) return std::nullopt;
    BankImage image;
    // An empty file has an empty image: the system hands out no block of
    // zero bytes.
    if (fileLength == 0) return image;
    // Fresh zero pages: the tail is free until read, and the front is paid
    // for only as the file is read into it.
    const std::size_t size = static_cast<std::size_t>(fileLength) * 2;
    image.bytes_.reset(static_cast<std::byte*>(VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE)));
    if (!image.bytes_) return std::nullopt;
    image.fileLength_ = static_cast<std::uint32_t>(fileLength);
    return image;
}

std::optional<BankImage> BankImage::fromBytes(std::span<const std::byte> fileBytes) {
    auto image = allocate(fileBytes.size());
    if (image && !fileBytes.empty()) std::memcpy(image->bytes_.get(), fileBytes.data(), fileBytes.size());
    return image;
}

namespace {

std::uint64_t loadWord(const std::byte* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

constexpr std::uint64_t everyByte(std::uint8_t b) { return 0x0101010101010101u * b; }

// The first "RIFF" in [p, last], or null; reads no byte at or past end.
// Eight candidate positions are tested at once: the words at p, p + 1, p + 2
// and p + 3 are compared with 'R', 'I', 'F' and 'F' in every byte, and a byte
// that is zero in all four differences marks a magic starting there. The
// zero-byte test carries nothing between bytes, so it reads the same on a
// little- or big-endian machine: the first lane is the lowest address.
const std::byte* findMagic(const std::byte* p, const std::byte* last, const std::byte* end) {
    constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Fu;
    while (p <= last && end - p >= 11) {
        const std::uint64_t diff = (loadWord(p) ^ everyByte('R')) | (loadWord(p + 1) ^ everyByte('I')) |
                                   (loadWord(p + 2) ^ everyByte('F')) | (loadWord(p + 3) ^ everyByte('F'));
        // The high bit of each byte that is zero in diff.
        const std::uint64_t zero = ~(((diff & kLow7) + kLow7) | diff | kLow7);
        if (zero != 0) {
            const int lane = (std::endian::native == std::endian::little ? std::countr_zero(zero)
                                                                         : std::countl_zero(zero)) /
                             8;
            return p + lane <= last ? p + lane : nullptr;
        }
        p += 8;
    }
    for (; p <= last; ++p)
        if (std::memcmp(p, kRiffMagic.data(), kRiffMagic.size()) == 0) return p;
    return nullptr;
}

// The bytes [offset, offset + length) of the image, cut at its end.
std::span<const std::byte> cut(std::span<const std::byte> image, std::uint64_t offset, std::uint64_t length) {
    if (offset >= image.size()) return {};
    return image.subspan(static_cast<std::size_t>(offset),
                         static_cast<std::size_t>(std::min<std::uint64_t>(length, image.size() - offset)));
}

std::uint32_t readU32(std::span<const std::byte> image, std::uint64_t offset) {
    std::byte b[4] = {};
    const auto field = cut(image, offset, 4);
    if (!field.empty()) std::memcpy(b, field.data(), field.size());
    return readLe32(b);
}

}  // namespace

std::optional<SampleView> findNextSample(const BankImage& image, std::uint32_t start) {
    const std::uint32_t fileLength = image.fileLength();
    // Only a magic wholly within the file's bytes can match: the tail is zero.
    if (fileLength < 4 || start > fileLength - 4) return std::nullopt;
    const auto bytes = image.bytes();
    const std::byte* const base = bytes.data();
    const std::byte* p = base + start;
    const std::byte* const last = base + (fileLength - 4);  // the last candidate
    // memchr finds the next 'R' at memory speed and the three bytes after it
    // decide. Where 'R's are thick (more than one in 64 bytes), stopping at
    // each would crawl, so the rest is left to a word-at-a-time search, which
    // goes on at a steady pace whatever the bytes are.
    std::size_t misses = 0;
    while (true) {
        p = static_cast<const std::byte*>(std::memchr(p, 'R', static_cast<std::size_t>(last - p) + 1));
        if (p == nullptr) return std::nullopt;
        if (std::memcmp(p, kRiffMagic.data(), kRiffMagic.size()) == 0) break;
        if (++p > last) return std::nullopt;
        ++misses;
        if (misses >= 64 && misses * 64 > static_cast<std::size_t>(p - (base + start))) {
            p = findMagic(p, last, base + bytes.size());
            if (p == nullptr) return std::nullopt;
            break;
        }
    }

    SampleView sample;
    sample.magicOffset = static_cast<std::uint32_t>(p - base);
    const std::uint64_t magic = sample.magicOffset;
    sample.format = cut(bytes, magic + kFormatOffset, kFormatBytes);
    sample.dataLength = readU32(bytes, magic + kDataLengthOffset);
    sample.data = cut(bytes, magic + kHeaderBytes, sample.dataLength);
    sample.resumeOffset = static_cast<std::uint32_t>(std::min<std::uint64_t>(magic + sample.dataLength, 0xFFFFFFFFu));
    return sample;
}

}  // namespace bankplay
