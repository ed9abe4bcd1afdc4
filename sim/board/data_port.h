// A peripheral's data port: its two banks of registers, its channel prepare and its samples.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "board/wire.h"

namespace board {

// Where each of a peripheral's lanes leads; null for nowhere.
using Lanes = std::array<Lane*, 8>;

// When something that begins now and takes this long is over.
inline Duration TimeAfter(Duration length)
{
    return length == kNever ? kNever : host::Now() + length;
}

class DataPort final : public Port {
public:
    DataPort(std::string name, bool isSource, const PeripheralConfig& config);

    uint8_t Read(uint8_t offset) const;

    // Says whether it changed the transport of channels that are enabled in the live bank.
    bool Write(uint8_t offset, uint8_t value, unsigned liveBank);

    // The interrupt status outlasts a reset.
    void ResetRegisters();
    void BankSwitched() { m_unsettled = false; }

    void RaiseInterrupt(uint8_t bits) { m_interruptStatus |= bits; }
    void ClearInterrupts() { m_interruptStatus = 0; }
    bool HasInterrupt() const { return m_interruptStatus != 0; }
    bool IsAlerting() const;

    bool HasChannels(unsigned bank) const;
    bool IsReady(unsigned bank) const;

    // Nothing without channels, on a lane that leads nowhere, or packed by channel.
    std::optional<Layout> LayoutIn(unsigned bank, const Lanes& lanes) const;

    // When the prepare under way ends; kNever without one.
    Duration NextChange() const { return IsPreparing() ? m_preparedAt : kNever; }

    void Feed(SampleSource source);
    const std::vector<Sample>& Heard(unsigned channel) const { return m_heard.at(channel); }
    void ForgetHeard() { m_heard = {}; }

private:
    void Fetch(std::span<Sample> words) override;
    void Complete(std::span<const Sample> words, bool driven) override;

    template <class Visit>
    void ForEachWord(Visit visit) const;

    uint8_t InBank(unsigned bank, uint8_t offset) const;
    bool IsPreparing() const { return host::Now() < m_preparedAt; }
    uint8_t PreparedChannels() const;
    void Prepare(uint8_t channels);

    const PeripheralConfig& m_config;
    std::array<uint8_t, 0x100> m_registers{};
    uint8_t m_interruptStatus = 0;

    uint8_t m_preparedBefore = 0;
    Duration m_preparedAt{};

    // Its transport was rewritten under it, so it cannot tell where its windows lie.
    bool m_unsettled = false;

    SampleSource m_source;
    uint64_t m_samplesSent = 0;
    std::array<std::vector<Sample>, kMaxChannels> m_heard;
};

} // namespace board
