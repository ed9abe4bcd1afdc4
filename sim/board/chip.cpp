// Register accesses by their role, and the parent's interrupt words.
#include "board/chip.h"

#include "host/verifier.h"

namespace board {

// The synchroniser is handed m_managers while it is still empty; the body then adds one manager
// for each link.
Chip::Chip(const Config& configuration)
    : m_config(configuration),
      m_map(MapOf(configuration.generation)),
      m_chance(configuration.seed),
      m_synchroniser(m_registers, m_map, configuration, m_chance, m_managers),
      m_parent(configuration, *this)
{
    for (const LinkMap& link : m_map.links) {
        // The index, the place in m_managers and the place in m_map.links are the same number,
        // which lets entry.link pick the manager. A deque leaves its elements where they are when
        // it grows at the end, so references to earlier managers stay good.
        m_managers.emplace_back(static_cast<unsigned>(m_managers.size()), link,
                                SharedParts{m_config, m_registers, m_parent, m_wire, m_faults, m_chance});
    }

    m_registers.Set(m_map.pinConfig, configuration.pinConfig.value());
    for (const Field count : m_map.transmitChannels) {
        m_registers.Set(count, configuration.transmitChannels);
    }
    for (const Field count : m_map.receiveChannels) {
        m_registers.Set(count, configuration.receiveChannels);
    }
}

RegisterMap::Entry Chip::EntryAt(uint32_t offset, const char* access) const
{
    // The checks run left to right, so the table is indexed only with an aligned offset inside the
    // window: 0x10 looks up entry 4, while 0x12 fails on its remainder of 2.
    if (offset >= kWindowBytes || offset % sizeof(uint32_t) != 0 ||
        m_map.entries[offset / sizeof(uint32_t)].role == Role::Unmapped) {
        host::Fail(host::Format("a %s of 0x%X, where %s has no register", access, kWindowAddress + offset,
                                Name(m_config.generation)));
    }
    return m_map.entries[offset / sizeof(uint32_t)];
}

// EntryAt serves only as a check here. Unlike Read, a peek is not counted, brings no bulk progress
// up to date and does not tell the manager.
uint32_t Chip::Peek(uint32_t offset)
{
    EntryAt(offset, "peek");
    return m_registers.Get({offset});
}

uint32_t Chip::Read(uint32_t offset)
{
    ++m_accesses;
    const RegisterMap::Entry entry = EntryAt(offset, "read");
    if (entry.role == Role::BulkProgress) {
        m_managers[entry.link].UpdateBulkProgress();
    }
    // The value is taken before WasRead, so nothing that the manager does about the read can alter
    // what this read returns.
    const uint32_t value = m_registers.Get({offset});
    m_managers[entry.link].WasRead({offset});
    return value;
}

void Chip::Write(uint32_t offset, uint32_t value)
{
    ++m_accesses;
    const RegisterMap::Entry entry = EntryAt(offset, "write");
    // Logged ahead of Store, with the value as written rather than what the register makes of it.
    if (m_logsWrites) {
        m_writes.push_back({host::Now(), kWindowAddress + offset, value});
    }
    Store(entry.role, m_managers[entry.link], {offset}, value);
}

void Chip::Store(Role role, Manager& manager, Field word, uint32_t value)
{
    const LinkMap& link = manager.Map();
    const auto take = [&](Field field) { m_registers.Set(field, field.bits.Of(value)); };

    switch (role) {
    case Role::Unmapped:
    case Role::ReadOnly:
    case Role::EnableStatus:
    case Role::BulkProgress:
        // No break follows, so this relies on host::Fail not returning; control would otherwise
        // run on into Plain and store the value.
        host::Fail(host::Format("a write of 0x%X, which can only be read", kWindowAddress + word.offset));
    case Role::Plain:
        take(word);
        break;
    case Role::ClearedByOnes:
        m_registers.Set(word, m_registers.Get(word) & ~value);
        break;
    case Role::ErrorReason:
        // With 0x5 latched, a write of 0x1 leaves 0x4 where ones clear, and 0x1 where zeros do.
        m_registers.Set(word, m_registers.Get(word) &
                                  (m_config.errorReasonClearing == Clearing::ByWritingOnes ? ~value : value));
        break;
    case Role::Setting:
        manager.Change([&] { take(word); });
        break;
    case Role::SharedSetting:
    case Role::InterruptEnable:
        // The wire catches up while the old value still stands. Every manager then refreshes,
        // since the register belongs to no single link.
        m_wire.CatchUp();
        take(word);
        for (Manager& each : m_managers) {
            each.Refresh();
            if (role == Role::InterruptEnable) {
                each.LinkEvents().InterruptEnabled();
            }
        }
        break;
    case Role::SyncSelection:
        take(word);
        m_synchroniser.FireIfAllAreArmed();
        break;
    case Role::Enable:
        take(word);
        m_synchroniser.Submit(manager.Index(),
                              link.enable.bits.Of(value) != 0 ? Operation::Enable : Operation::Disable);
        break;
    case Role::BusReset:
        manager.Change([&] { take(link.resetRequest); });
        if (m_registers.Get(link.resetRequest) != 0) {
            m_synchroniser.Submit(manager.Index(), Operation::BusReset);
        }
        break;
    case Role::ClockResume:
        manager.Change([&] {
            take(link.resumeRequest);
            // Cleared together with the new request, so an earlier resume's done bit cannot pass
            // for this one's.
            m_registers.Set(link.resumeDone, 0);
        });
        break;
    case Role::CommandLaunch:
        take(word);
        // Post reads the command out of the registers, so the word is stored first. Launch works
        // on what Post has kept, so the operation is submitted last.
        manager.Engine().Post();
        m_synchroniser.Submit(manager.Index(), Operation::Command);
        break;
    case Role::CommandStatus:
        manager.Engine().WriteStatus(value);
        break;
    case Role::RingSetting:
        take(word);
        manager.Engine().Refresh();
        break;
    case Role::CommandRingPointer:
        manager.Engine().WriteCommandRingPointer(value);
        break;
    case Role::ResponseRingPointer:
        manager.Engine().WriteResponseRingPointer(value);
        break;
    case Role::StateChange:
        manager.LinkEvents().WriteStatus(word, value);
        break;
    case Role::StateChangeMask:
        manager.Change([&] { manager.LinkEvents().WriteMask(word, value); });
        break;
    }
}

std::optional<ORU_INTERRUPT_STATUS> Chip::TakeInterrupt()
{
    // An earlier call may already have found and cleared what a link has to tell.
    for (const LinkMap& link : m_map.links) {
        if (m_registers.Get(link.interruptWord) == 0) {
            m_registers.Set(link.interruptSummary, 0);
        }
    }

    const auto take = [this](size_t word) {
        const uint32_t pending =
            m_registers.Get(m_map.interruptStatus[word]) & m_registers.Get(m_map.interruptEnable[word]);
        // The whole word is cleared, bits that are not enabled included: status 6 with enable 2
        // returns 2 and leaves 0.
        m_registers.Set(m_map.interruptStatus[word], 0);
        return pending;
    };
    ORU_INTERRUPT_STATUS status{.IntStat = take(0),
                                .IntStat1 = take(1),
                                .OruSwI2sErrReason = m_registers.Get(m_map.errorReason[0]),
                                .OruSwI2sErrReason1 = m_registers.Get(m_map.errorReason[1])};
    status.OruErrStat = status.OruSwI2sErrReason != 0 || status.OruSwI2sErrReason1 != 0;
    // An error reason alone raises nothing: without an enabled status bit the result is empty.
    return status.IntStat != 0 || status.IntStat1 != 0 ? std::optional(status) : std::nullopt;
}

void Chip::InterruptServed()
{
    for (Manager& manager : m_managers) {
        manager.LinkEvents().InterruptServed();
    }
}

std::optional<std::string> Chip::UserOf(uint32_t address, uint32_t bytes)
{
    for (const Manager& manager : m_managers) {
        if (std::optional<std::string> user = manager.UserOf(address, bytes)) {
            return user;
        }
    }
    return std::nullopt;
}

} // namespace board
