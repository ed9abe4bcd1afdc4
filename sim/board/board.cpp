// The board's defaults, and its view of the chip.
#include "board/board.h"

#include <iterator>

#include "board/chip.h"
#include "host/verifier.h"
#include "oruidentifiers.h"

namespace board {

namespace {

uint8_t NewestRevision(Generation generation)
{
    switch (generation) {
    case Generation::Birch:
        return *std::rbegin(kBirchRevisions);
    case Generation::Cedar:
        return *std::rbegin(kCedarRevisions);
    case Generation::Maple:
        return *std::rbegin(kMapleRevisions);
    default:
        return *std::rbegin(kOakRevisions);
    }
}

// The one with the most links, and then the most lanes.
uint32_t FullestPinConfig(Generation generation, uint8_t revision)
{
    if (generation != Generation::Oak) {
        return generation == Generation::Maple ? 16 : 3;
    }
    switch (revision) {
    case kOakVariant1:
        return 2;
    case kOakVariant2:
        return 3;
    case kOakVariant3:
        return 24;
    default:
        return 28;
    }
}

Config WithDefaults(Config config)
{
    config.revision = config.revision.value_or(NewestRevision(config.generation));
    config.pinConfig = config.pinConfig.value_or(FullestPinConfig(config.generation, *config.revision));
    return config;
}

} // namespace

const char* Name(Generation generation)
{
    constexpr std::array kNames{"Birch", "Cedar", "Maple", "Oak"};
    return kNames.at(static_cast<size_t>(generation));
}

Board::Board(const Config& config) : m_chip(std::make_unique<Chip>(WithDefaults(config))) {}

// A clash in the last frames is still a clash.
Board::~Board()
{
    CatchUp();
}

const Config& Board::Configuration() const
{
    return m_chip->m_config;
}

ParentBus& Board::Parent()
{
    return m_chip->m_parent;
}

unsigned Board::LinkCount() const
{
    return static_cast<unsigned>(m_chip->m_managers.size());
}

Link& Board::LinkAt(unsigned index)
{
    if (index >= LinkCount()) {
        host::Fail(host::Format("%s has no link %u", Name(Configuration().generation), index));
    }
    return m_chip->m_managers[index];
}

CommandFaults& Board::Faults()
{
    return m_chip->m_faults;
}

uint64_t Board::CommandCount() const
{
    uint64_t count = 0;
    for (const Manager& manager : m_chip->m_managers) {
        count += manager.CommandCount();
    }
    return count;
}

uint32_t Board::Peek(uint32_t address) const
{
    return m_chip->Peek(address - kWindowAddress);
}

uint64_t Board::RegisterAccesses() const
{
    return m_chip->m_accesses;
}

void Board::LogRegisterWrites(bool on)
{
    m_chip->m_logsWrites = on;
    if (on) {
        m_chip->m_writes.clear();
    }
}

const std::vector<RegisterWrite>& Board::RegisterWrites() const
{
    return m_chip->m_writes;
}

void Board::TolerateClashes(bool tolerate)
{
    CatchUp();
    m_chip->m_wire.TolerateClashes(tolerate);
}

uint64_t Board::Clashes() const
{
    m_chip->m_wire.CatchUp();
    return m_chip->m_wire.Clashes();
}

void Board::TolerateLiveTransportWrites(bool tolerate)
{
    m_chip->m_wire.TolerateLiveTransportWrites(tolerate);
}

uint64_t Board::LiveTransportWrites() const
{
    return m_chip->m_wire.LiveTransportWrites();
}

void Board::CatchUp()
{
    m_chip->m_wire.CatchUp();
}

} // namespace board
