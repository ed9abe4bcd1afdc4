// The pool. Each block is a heap block of its own, of the exact size, so that the sanitizers guard it.
#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "host/internal/kernel.h"

namespace host::internal {
namespace {

// Hands out zeroed heap blocks and records each one's size and tag in a map keyed by its address.
// Freeing looks the address up, checks the tag against the recorded one, and only then drops the
// entry and releases the memory. VerifyEmpty reports whatever is still in the map. The driver's
// two calls at the end check their arguments or enter the call, then go to the kernel's one pool.
constexpr size_t kLargestBlock = size_t{64} << 20;

// In the order of memory, as a debugger shows it.
std::string TagText(uint32_t tag)
{
    std::string text;
    for (size_t i = 0; i < sizeof(tag); ++i) {
        // The lowest byte comes first, so 0x64636261 reads "abcd". The unsigned type keeps the
        // value in the range that isprint accepts.
        const auto letter = static_cast<uint8_t>(tag >> (8 * i));
        text += std::isprint(letter) != 0 ? static_cast<char>(letter) : '.';
    }
    return text;
}

} // namespace

void* Pool::Allocate(size_t bytes, uint32_t tag)
{
    // A request over 64 MiB takes the same path as a failed calloc: null, with no entry and no
    // change to the statistics.
    void* const block = bytes <= kLargestBlock ? std::calloc(1, bytes) : nullptr;
    if (block != nullptr) {
        m_blocks.emplace(block, Block{bytes, tag});
        m_statistics.poolBytes += bytes;
        m_statistics.poolPeakBytes = std::max(m_statistics.poolPeakBytes, m_statistics.poolBytes);
        ++m_statistics.poolAllocations;
    }
    return block;
}

void Pool::Free(void* block, uint32_t tag)
{
    const auto found = m_blocks.find(block);
    if (found == m_blocks.end()) {
        PrintOrigin(block);
        Fail(Format("%p is freed, but is no block of the pool", block));
    }
    // This dereferences found, so it relies on Fail not returning for an unknown block.
    if (found->second.tag != tag) {
        Fail(Format("a block tagged '%s' is freed with the tag '%s'", TagText(found->second.tag).c_str(),
                    TagText(tag).c_str()));
    }
    // The size has to be read before the erase, which invalidates found.
    m_statistics.poolBytes -= found->second.bytes;
    m_blocks.erase(found);
    std::free(block);
}

void Pool::VerifyEmpty() const
{
    if (m_blocks.empty()) {
        return;
    }
    // All leftovers go into one finding, so a single failure lists every block.
    std::string finding = "pool blocks are left:";
    for (const auto& [address, block] : m_blocks) {
        PrintOrigin(address);
        finding += Format("\n  %zu bytes tagged '%s'", block.bytes, TagText(block.tag).c_str());
    }
    Fail(finding);
}

} // namespace host::internal

using namespace host::internal;

void* ExAllocatePool2(POOL_FLAGS flags, size_t bytes, uint32_t tag)
{
    EnterCall();
    if (flags != POOL_FLAG_NON_PAGED || bytes == 0 || tag == 0) {
        host::Fail("ExAllocatePool2 needs the non-paged pool, a size and a tag");
    }
    // A strike returns null without reaching the pool, so it is not counted as an allocation.
    return TheKernel().poolFault.Strikes(__func__) ? nullptr : TheKernel().pool.Allocate(bytes, tag);
}

void ExFreePoolWithTag(void* block, uint32_t tag)
{
    EnterCall();
    TheKernel().pool.Free(block, tag);
}
