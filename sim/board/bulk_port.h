// A manager's bulk port, which moves a block of memory to or from a peripheral's port 0.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "board/lag.h"
#include "board/peripheral_model.h"
#include "board/registers.h"
#include "board/wire.h"

namespace board {

class Manager;

// On the wire it only fills its columns, to clash with whatever else is there.
class BulkPort final : public Port {
public:
    BulkPort(Manager& manager, const BulkMap& map);

    // Moves the bytes of the frames that have passed, and starts or ends a transfer.
    void Refresh();
    bool IsBehind() const;
    void ShowBusy();

    // When the transfer ends, its error reason comes or its enable status changes; kNever without any.
    Duration NextChange() const;

    // A bank switch was acknowledged. It opens the transfer, so a target that is gone shows now.
    void BankSwitched();

    void Fail(BulkError error, Occasions when, Duration reasonLag, BulkStrike where);
    bool Uses(uint32_t address, uint32_t bytes) const;
    const std::vector<BulkTransfer>& Transfers() const { return m_transfers; }
    void ClearLog() { m_transfers.clear(); }

private:
    enum class State { Disabled, Waiting, Moving, Finished };

    void Fetch(std::span<Sample>) override {}
    void Complete(std::span<const Sample>, bool) override {}

    Duration NextOfTransfer() const;
    PeripheralModel* Target() const;
    void StartAtFrameBoundary();
    void Start();
    void Move();
    void CarryFrame(PeripheralModel* target, std::span<uint8_t> buffer);
    void MoveFrame(PeripheralModel& target, std::span<uint8_t> buffer, bool corruptsTheLastByte);
    uint64_t FrameOfStrike() const;
    bool EndsAgree(const PeripheralModel& target) const;
    bool IsOver() const;
    void Finish();
    void ReportEndIfDue();
    std::optional<Layout> Columns() const;

    Manager& m_manager;
    RegisterFile& m_registers;
    const BulkMap& m_map;

    State m_state = State::Disabled;
    std::optional<Duration> m_startsAt; // a transfer that waits for its frame boundary
    LaggingStatus m_enableStatus;
    BulkTransfer m_transfer;
    uint32_t m_buffer = 0;
    uint64_t m_firstFrame = 0;
    std::vector<BulkTransfer> m_transfers;

    // The end of a struck transfer may be told only after its busy bit has cleared, and its error reason may latch
    // before its done event.
    struct End {
        Duration reasonAt{};
        Duration eventAt{};
        uint32_t errors = 0;
    };
    Duration m_reasonLag{};
    std::optional<End> m_end;

    // Where this transfer finds the error that it was struck with.
    struct Strike {
        BulkError error{};
        uint64_t frame = 0; // counted from 0
        bool afterItsBytes = false;
    };
    std::optional<Strike> m_strike;

    BulkError m_fault = BulkError::Crc;
    Occasions m_faults = Next(0);
    Duration m_faultLag{};
    BulkStrike m_faultPlace = BulkStrike::BeforeTheFirstByte;
};

} // namespace board
