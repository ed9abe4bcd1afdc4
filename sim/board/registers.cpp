// The register maps of the four generations. Addresses are the co-processor's, and link 0's.
#include "board/registers.h"

#include <algorithm>

#include "host/verifier.h"

namespace board {

// Describes where the registers of each generation lie, as fields and roles, and sets and tests
// fields in a register file; Set ignores a field that does not exist. Birch, Cedar and Maple share
// MapTwoLinkManager, run twice, while Oak runs MapOakManager until it has four links. Each run
// makes a LinkMapper, which shifts link 0's addresses to its own link and claims words through
// Global. The shared registers must be mapped first, because the links take bits out of the
// interrupt words found there. MapOf builds the maps once and hands out references.
void RegisterFile::Set(Field field, uint32_t value)
{
    if (field.Exists()) {
        uint32_t& word = m_words[field.offset / sizeof(uint32_t)];
        word = static_cast<uint32_t>((word & ~field.bits.Mask()) | field.bits.Holding(value));
    }
}

// A field counts as set when any of its bits is, and an empty list counts as all set.
bool RegisterFile::AreAllSet(const std::vector<Field>& fields) const
{
    return std::all_of(fields.begin(), fields.end(), [this](Field field) { return Get(field) != 0; });
}

namespace {

constexpr uint32_t kWord = sizeof(uint32_t);

// Claims one word of the window and returns a field for it. An entry that is still Unmapped is
// free, so two registers at one address show up while the map is built. To use several parts of a
// word, a caller claims it once and keeps the field.
Field Global(RegisterMap& map, uint32_t address, Role role, unsigned link = 0)
{
    const uint32_t offset = address - kWindowAddress;
    RegisterMap::Entry& entry = map.entries.at(offset / kWord);
    if (entry.role != Role::Unmapped) {
        host::Fail(host::Format("the board maps the register 0x%X twice", address));
    }
    entry = {role, static_cast<uint8_t>(link)};
    return {offset};
}

// Maps the registers of one more link.
class LinkMapper {
public:
    // Adds a new link to the map and takes its index from the number of links there were before.
    LinkMapper(RegisterMap& map, uint32_t stride)
        : index(static_cast<unsigned>(map.links.size())), link(map.links.emplace_back()), m_map(map), m_stride(stride)
    {
    }

    // Callers give link 0's address. With Oak's stride of 0x2000, the enable register at 0x1245200
    // lands on 0x1249200 for link 2.
    Field Kept(uint32_t address, Role role) { return Global(m_map, address + index * m_stride, role, index); }

    // Cleared when the link is disabled.
    Field Cleared(uint32_t address, Role role = Role::Setting)
    {
        // The whole word goes on the list, whichever part of it the caller goes on to use.
        return link.clearedByDisable.emplace_back(Kept(address, role));
    }

    // Must stay declared before link: members are initialised in this order, and the count has to
    // be read before emplace_back raises it.
    const unsigned index;
    // Points into map.links. Each mapper is finished with before the next link is added.
    LinkMap& link;

private:
    RegisterMap& m_map;
    const uint32_t m_stride;
};

void MapControl(LinkMapper& mapper, uint32_t enable, uint32_t clockResume, uint32_t busReset)
{
    LinkMap& link = mapper.link;
    link.enable = mapper.Kept(enable, Role::Enable).Bit(0);
    // The status is the word right after the enable register, on each generation.
    link.enableStatus = mapper.Kept(enable + kWord, Role::EnableStatus).Bit(0);

    const Field resume = mapper.Kept(clockResume, Role::ClockResume);
    link.resumeDone = resume.Bit(2);
    link.resumeRequest = resume.Bit(1);
    link.clockStopped = resume.Bit(0);

    const Field reset = mapper.Kept(busReset, Role::BusReset);
    link.resetDone = reset.Bit(1);
    link.resetRequest = reset.Bit(0);
}

// The rings, the immediate command, the bulk buffer and the state changes lie alike on all generations.
void MapCommandBlock(LinkMapper& mapper, uint32_t base)
{
    CommandMap& commands = mapper.link.commands;
    commands.commandRing.address = mapper.Cleared(base + 0x00, Role::RingSetting);
    commands.commandRing.writePointer = mapper.Cleared(base + 0x04, Role::RingSetting).Part(7, 0);
    // This word is shared: the pointer lies in its low byte, with the reset request in bit 15 and
    // its completion in bit 23.
    const Field readPointer = mapper.Cleared(base + 0x08, Role::CommandRingPointer);
    commands.readPointerResetDone = readPointer.Bit(23);
    commands.readPointerReset = readPointer.Bit(15);
    commands.readPointer = readPointer.Part(7, 0);
    commands.commandRing.control = mapper.Cleared(base + 0x0C, Role::RingSetting).Part(1, 0);
    commands.commandRing.sizeCode = mapper.Cleared(base + 0x14, Role::RingSetting).Part(2, 0);

    commands.responseRing.address = mapper.Cleared(base + 0x18, Role::RingSetting);
    const Field writePointer = mapper.Cleared(base + 0x1C, Role::ResponseRingPointer);
    commands.writePointerReset = writePointer.Bit(15);
    commands.responseRing.writePointer = writePointer.Part(7, 0);
    mapper.Cleared(base + 0x20, Role::Plain); // responses for each interrupt
    commands.responseRing.control = mapper.Cleared(base + 0x24, Role::RingSetting).Part(1, 0);
    commands.responseRing.sizeCode = mapper.Cleared(base + 0x28, Role::RingSetting).Part(2, 0);
    mapper.Cleared(base + 0x2C, Role::Plain); // FIFO threshold

    // The immediate command, its response and its status are kept, so unlike the ring settings
    // above they outlast a disable of the link.
    commands.commandHigh = mapper.Kept(base + 0x30, Role::Plain);
    commands.commandLow = mapper.Kept(base + 0x34, Role::CommandLaunch);
    commands.responseHigh = mapper.Kept(base + 0x38, Role::ReadOnly);
    commands.responseLow = mapper.Kept(base + 0x3C, Role::ReadOnly);
    const Field status = mapper.Kept(base + 0x40, Role::CommandStatus);
    commands.busy = status.Bit(1);
    commands.valid = status.Bit(0);

    BulkMap& bulk = mapper.link.bulk;
    bulk.bufferAddress = mapper.Cleared(base + 0x44);
    // Twenty bits, so a length reaches at most 0xFFFFF bytes.
    bulk.bytes = mapper.Cleared(base + 0x48).Part(19, 0);
    bulk.busy = mapper.Kept(base + 0x4C, Role::BulkProgress).Bit(0);
    mapper.Kept(base + 0x50, Role::ReadOnly); // response
    mapper.Kept(base + 0x54, Role::ReadOnly); // address of the response's frame
    bulk.bytesMoved = mapper.Cleared(base + 0x58, Role::BulkProgress);

    EventMap& events = mapper.link.events;
    // State changes take two status words followed by two mask words, in the same order, and a
    // disable leaves them alone.
    events.status = {mapper.Kept(base + 0x5C, Role::StateChange), mapper.Kept(base + 0x60, Role::StateChange)};
    events.mask = {mapper.Kept(base + 0x64, Role::StateChangeMask), mapper.Kept(base + 0x68, Role::StateChangeMask)};
}

// Three registers in a row: the sample interval, the columns and the offset, unless that lies apart.
TransportMap MapWindow(LinkMapper& mapper, uint32_t interval, uint32_t offset)
{
    // Both column fields come from this one word, so it is claimed once and split.
    const Field columns = mapper.Cleared(interval + kWord);
    return {.interval = mapper.Cleared(interval).Part(15, 0),
            .firstColumn = columns.Part(7, 4),
            .lastColumn = columns.Part(3, 0),
            .offset = mapper.Cleared(offset).Part(15, 0)};
}

// Returns the word length.
Field MapBulkPort(LinkMapper& mapper, uint32_t enable, uint32_t firstAddress)
{
    // Status and frame format follow the enable register at 4 and 8 bytes. The address register
    // comes separately because its distance differs between the generations.
    BulkMap& bulk = mapper.link.bulk;
    bulk.enable = mapper.Cleared(enable).Bit(0);
    bulk.enableStatus = mapper.Cleared(enable + 0x04, Role::ReadOnly).Bit(0);
    bulk.firstAddress = mapper.Cleared(firstAddress);

    const Field format = mapper.Cleared(enable + 0x08);
    bulk.device = format.Part(23, 20);
    bulk.bytesPerFrame = format.Part(19, 11);
    bulk.write = format.Bit(10);
    // Handed back instead of stored, because it belongs to the transport settings, which the
    // caller fills in for both banks.
    return format.Part(7, 2);
}

// The ring's own words start at its address and its watermark lies 0x20 beyond. The FIFO's address
// is a parameter because it lies 0x0C into the block on the two-link generations and 0x08 on Oak.
// Callers finish with the returned reference before they map another port.
DmaMap& MapDma(LinkMapper& mapper, uint32_t ring, uint32_t fifo, uint32_t enable, uint32_t enableStatus)
{
    DmaMap& dma = mapper.link.dma.emplace_back();
    dma.enable = mapper.Cleared(enable).Bit(0);
    dma.enableStatus = mapper.Cleared(enableStatus, Role::ReadOnly).Bit(0);
    dma.ringAddress = mapper.Cleared(ring);
    dma.ringBytes = mapper.Cleared(ring + 0x04);
    dma.watermark = mapper.Cleared(ring + 0x20);
    dma.fifoAddress = mapper.Cleared(fifo);
    dma.fifoBytes = mapper.Cleared(fifo + 0x04);
    mapper.Cleared(fifo + 0x08, Role::Plain); // the size of a burst
    return dma;
}

void MapSharedRegisters(RegisterMap& map, Generation generation)
{
    map.pinConfig = Global(map, 0x1241440, Role::ReadOnly);
    Global(map, 0x1241450, Role::Plain); // Schmitt triggers
    Global(map, 0x1241454, Role::Plain); // keepers
    // These comparisons rely on the generations being ordered Birch, Cedar, Maple, Oak, as MapOf
    // does too.
    if (generation >= Generation::Cedar) {
        Global(map, 0x1241468, Role::Plain); // output disables
    }
    if (generation >= Generation::Maple) {
        Global(map, 0x1241430, Role::Plain); // device states
    }
    // Mapped here once for the whole board; the links take single bits from these fields later.
    map.interruptEnable = {Global(map, 0x1241A04, Role::InterruptEnable),
                           Global(map, 0x1241A08, Role::InterruptEnable)};
}

// Birch, Cedar and Maple

struct TwoLinkPort {
    unsigned id;
    Direction direction;
    uint32_t ring;
    uint32_t enable; // then its status, the frame format, the sample interval and the columns
    uint32_t offset;
    uint32_t channelEnable;
    unsigned interruptBit; // among the link's six
};

constexpr unsigned kAudio = 1;
constexpr unsigned kBluetooth = 2;
constexpr unsigned kHeadset = 3;

// Addresses are link 0's. The order of the rows is also the order of the ports in a link's dma
// list.
constexpr TwoLinkPort kTwoLinkPorts[] = {
    {kAudio, Direction::Transmit, 0x1242024, 0x1243010, 0x1243030, 0x1243040, 5},
    {kAudio, Direction::Receive, 0x1242000, 0x1243088, 0x1243108, 0x1243118, 4},
    {kBluetooth, Direction::Transmit, 0x124206C, 0x1243050, 0x1243064, 0x1243068, 3},
    {kBluetooth, Direction::Receive, 0x1242048, 0x1243128, 0x124313C, 0x1243140, 2},
    {kHeadset, Direction::Transmit, 0x12420B4, 0x124306C, 0x1243080, 0x1243084, 1},
    {kHeadset, Direction::Receive, 0x1242090, 0x1243144, 0x1243158, 0x124315C, 0},
};

constexpr uint32_t kTwoLinkStride = 0xC00;
// Comes on top of the link stride that the mapper adds, so the second link's rings lie 0x1A00
// higher: 0x1242024 becomes 0x1243A24.
constexpr uint32_t kFurtherRingStride = 0xE00;
constexpr unsigned kSoundWireInterruptBit[] = {21, 2};
// Added to a port's own bit. The audio transmit port has bit 5, so it uses bit 28 of the first
// interrupt word on link 0 and bit 8 of the second word on link 1.
constexpr unsigned kFirstDmaInterruptBit[] = {23, 3};

// On these generations each link has its own pair of words, and a source uses the same bit in the
// enable and the status word.
InterruptMap TwoLinkInterrupt(const RegisterMap& map, unsigned link, unsigned bit)
{
    return {{map.interruptEnable[link].Bit(bit)}, {map.interruptStatus[link].Bit(bit)}};
}

void MapTwoLinkPort(const RegisterMap& map, LinkMapper& mapper, const TwoLinkPort& port)
{
    // Only the further stride is added here, since the mapper adds the ordinary one when it claims
    // the words.
    const uint32_t ring = port.ring + mapper.index * kFurtherRingStride;
    DmaMap& dma = MapDma(mapper, ring, ring + 0x0C, port.enable, port.enable + 0x04);
    dma.id = port.id;
    dma.direction = port.direction;
    dma.interrupt = TwoLinkInterrupt(map, mapper.index, kFirstDmaInterruptBit[mapper.index] + port.interruptBit);

    TransportMap transport = MapWindow(mapper, port.enable + 0x0C, port.offset);
    if (port.id == kAudio && port.direction == Direction::Transmit) {
        // The audio transmit port's offset is narrowed to the low byte of its register.
        transport.offset = transport.offset.Part(7, 0);
    }
    const Field format = mapper.Cleared(port.enable + 0x08);
    transport.wordLength = format.Part(12, 7);
    transport.blockGroup = format.Part(6, 5);
    transport.packedByChannel = format.Bit(4);
    const Field channelEnable = mapper.Cleared(port.channelEnable);
    // Lane and channels share a word: 0x19 means channel mask 3, so the first two channels, on
    // lane 1.
    transport.channels = channelEnable.Part(10, 3);
    transport.lane = channelEnable.Part(2, 0);
    // One part, with the same fields for both banks, as the port has a single set of transport
    // registers.
    dma.parts = {{transport, transport}};
}

void MapTwoLinkBulkPort(LinkMapper& mapper)
{
    TransportMap transport = MapWindow(mapper, 0x124316C, 0x1243174);
    transport.wordLength = MapBulkPort(mapper, 0x1243160, 0x124317C);
    const Field channelEnable = mapper.Cleared(0x1243178);
    // The bulk port has a single channel, so one bit stands where the other ports have a mask of
    // eight.
    transport.channels = channelEnable.Bit(3);
    transport.lane = channelEnable.Part(2, 0);
    mapper.link.bulk.transport = {transport, transport};
    mapper.link.bulk.firstErrorBit = 26;
}

void MapTwoLinkManager(RegisterMap& map, Generation generation)
{
    LinkMapper mapper(map, kTwoLinkStride);
    LinkMap& link = mapper.link;
    const unsigned index = mapper.index;

    MapControl(mapper, 0x1243000, 0x1243180, 0x1243188);
    MapCommandBlock(mapper, 0x1243200);
    MapTwoLinkBulkPort(mapper);
    for (const TwoLinkPort& port : kTwoLinkPorts) {
        // The first link has all six ports. On Birch and Cedar the second has just the Bluetooth
        // pair, and on Maple it has the full set.
        if (index == 0 || generation == Generation::Maple || port.id == kBluetooth) {
            MapTwoLinkPort(map, mapper, port);
        }
    }

    // One register serves both banks, so both entries hold the same field. The clock divider below
    // is filled in the same way.
    link.frameSize.fill(mapper.Cleared(0x1243008).Part(7, 0));
    link.latchesFrameSize = true;
    mapper.Kept(0x124300C, Role::Plain); // SSP counter
    link.clockDivider.fill(mapper.Kept(0x124326C, Role::Setting).Part(1, 0));
    // Cedar has an audio clock register for each link, while TwoLinkMap gives Maple's links one in
    // common. On Birch this field is left as it was.
    if (generation == Generation::Cedar) {
        link.audioClock = mapper.Kept(0x1241050, Role::Setting).Bit(0);
    }

    // The two links' registers lie 8 bytes apart and not a stride, so the address is chosen here
    // and claimed past the mapper.
    link.wakeEnables = {Global(map, index == 0 ? 0x1241458 : 0x1241460, Role::Setting, index).Bit(0)};
    map.errorReason[index] = Global(map, index == 0 ? 0x12418B4 : 0x1241A50, Role::ErrorReason);
    link.events.errorReason = map.errorReason[index];
    link.events.errorMask = mapper.Kept(0x1243270, Role::Plain);
    link.events.interrupt = TwoLinkInterrupt(map, index, kSoundWireInterruptBit[index]);
}

RegisterMap TwoLinkMap(Generation generation)
{
    RegisterMap map;
    MapSharedRegisters(map, generation);

    // These two are the parent's alone, so they stay unmapped.
    map.interruptStatus = {Field{0x1A0C}, Field{0x1A10}};

    // The interrupt enable and status fields must be in place by now, because the ports copy bits
    // from them. The first call makes link 0, the second link 1.
    MapTwoLinkManager(map, generation);
    MapTwoLinkManager(map, generation);

    if (generation == Generation::Maple) {
        // Claimed once and then given to both links; claiming it for each link would fail as a
        // second mapping.
        const Field audioClock = Global(map, 0x1241030, Role::SharedSetting).Bit(0);
        const Field pmeEnable = Global(map, 0x1241400, Role::SharedSetting).Bit(0);
        for (unsigned index = 0; index < map.links.size(); ++index) {
            LinkMap& link = map.links[index];
            link.audioClock = audioClock;
            link.wakeEnables.push_back(pmeEnable);
            // Bit 22 for link 0 and bit 23 for link 1, which brings the list to three fields on
            // Maple.
            link.wakeEnables.push_back(map.interruptEnable[1].Bit(22 + index));
        }
    }
    return map;
}

// Oak

constexpr uint32_t kOakStride = 0x2000;
constexpr unsigned kOakLinks = 4;
constexpr unsigned kOakChannels = 8;
// Port 0 is spread over five register blocks, so its dma entry has five parts and the other ports
// have one each.
constexpr unsigned kPartsOfPort0 = 5;
constexpr uint32_t kRingBlockBytes = 0x24;
// Two banks of six words each, 0x18 bytes a bank.
constexpr uint32_t kPortBlockBytes = 0x30;

struct OakDirection {
    Direction direction;
    uint32_t rings;
    uint32_t enables; // eight, then their statuses, then the frame formats
    uint32_t blocks;  // port 0's five, then one for each other port
    // Channel 0's bit; each further channel lies two lower. Transmit uses 15, 13 and so on down to
    // 1, and receive 14 down to 0.
    unsigned interruptBit;
};

constexpr OakDirection kOakDirections[] = {
    {Direction::Transmit, 0x1244F24, 0x1245214, 0x1245280, 15},
    {Direction::Receive, 0x1244E04, 0x1245514, 0x1245580, 14},
};

// Oak's interrupts pass two levels: a bit in the link's own word and the link's summary bit in the
// shared word. Each side therefore lists two fields, and the summary's enable sits at the same bit
// as its status. The link's interruptWord and interruptSummary must be set before this is called.
InterruptMap OakInterrupt(const RegisterMap& map, const LinkMapper& mapper, Field control, unsigned bit)
{
    const LinkMap& link = mapper.link;
    return {{control.Bit(bit), map.interruptEnable[0].Bit(link.interruptSummary.bits.low)},
            {link.interruptWord.Bit(bit), link.interruptSummary}};
}

// Maps the six words of one bank. The word length comes from the format register, which both banks
// of a port share.
TransportMap MapOakBank(LinkMapper& mapper, uint32_t base, Field format)
{
    TransportMap transport = MapWindow(mapper, base, base + 0x08);
    transport.wordLength = format.Part(12, 7);
    transport.lane = mapper.Cleared(base + 0x0C).Part(2, 0);
    transport.channels = mapper.Cleared(base + 0x10).Part(7, 0);
    const Field blockControl = mapper.Cleared(base + 0x14);
    transport.blockGroup = blockControl.Part(2, 1);
    transport.packedByChannel = blockControl.Bit(0);
    return transport;
}

DmaMap& MapOakChannel(LinkMapper& mapper, const OakDirection& side, unsigned id)
{
    const uint32_t ring = side.rings + id * kRingBlockBytes;
    const uint32_t enable = side.enables + id * kWord;
    // There are eight channels of one word each, so the statuses start 0x20 after the enables and
    // the formats 0x40 after.
    DmaMap& dma = MapDma(mapper, ring, ring + 0x08, enable, enable + 0x20);
    dma.id = id;
    dma.direction = side.direction;

    const Field format = mapper.Cleared(enable + 0x40);
    // Channel 0 takes blocks 0 to 4, channel 1 block 5 and channel 7 block 11. For transmit, block
    // 5 begins at 0x1245280 + 5 * 0x30 = 0x1245370.
    for (unsigned block = id == 0 ? 0 : kPartsOfPort0 + id - 1; block < kPartsOfPort0 + id; ++block) {
        const uint32_t base = side.blocks + block * kPortBlockBytes;
        // The second bank's words follow directly after the first bank's.
        dma.parts.push_back({MapOakBank(mapper, base, format), MapOakBank(mapper, base + 0x18, format)});
    }
    return dma;
}

void MapOakBulkPort(LinkMapper& mapper)
{
    const Field wordLength = MapBulkPort(mapper, 0x12457C0, 0x12457F4);
    uint32_t base = 0x12457CC;
    for (TransportMap& transport : mapper.link.bulk.transport) {
        transport = MapWindow(mapper, base, base + 0x08);
        transport.wordLength = wordLength;
        transport.lane = mapper.Cleared(base + 0x0C).Part(2, 0);
        transport.channels = mapper.Cleared(base + 0x10).Bit(0);
        // A bank here has five words, without the block control that the other ports have, so the
        // second bank starts at 0x12457E0.
        base += 0x14;
    }
    mapper.link.bulk.firstErrorBit = 13;
}

void MapOakManager(RegisterMap& map, Field audioClocks, Field wakeEnables)
{
    LinkMapper mapper(map, kOakStride);
    LinkMap& link = mapper.link;
    const unsigned index = mapper.index;

    // These words lie side by side, one for each link, so they are claimed past the mapper, which
    // would add a whole stride.
    const Field interruptControl = Global(map, 0x1241A0C + index * kWord, Role::InterruptEnable);
    link.interruptWord = Global(map, 0x1241A24 + index * kWord, Role::ClearedByOnes, index);
    // Links 0 to 3 report in bits 23 to 26 of the shared status word.
    link.interruptSummary = map.interruptStatus[0].Bit(23 + index);
    // Needs the two fields set just above, as do the calls in the port loop.
    link.events.interrupt = OakInterrupt(map, mapper, interruptControl, 16);

    MapControl(mapper, 0x1245200, 0x12457F8, 0x1245800);
    link.enableResumesClock = true;
    MapCommandBlock(mapper, 0x1245100);
    MapOakBulkPort(mapper);
    for (const OakDirection& side : kOakDirections) {
        for (unsigned id = 0; id < kOakChannels; ++id) {
            DmaMap& dma = MapOakChannel(mapper, side, id);
            dma.interrupt = OakInterrupt(map, mapper, interruptControl, side.interruptBit - 2 * id);
        }
    }
    const Field capabilities = mapper.Kept(0x1244E00, Role::ReadOnly);
    // Appended once for each link, so the position in these two lists is the link's index.
    map.receiveChannels.push_back(capabilities.Part(15, 12));
    map.transmitChannels.push_back(capabilities.Part(11, 8));

    // Unlike the earlier generations, each bank has its own frame size and clock divider register.
    link.frameSize = {mapper.Cleared(0x1245208).Part(7, 0), mapper.Cleared(0x124520C).Part(7, 0)};
    mapper.Kept(0x1245210, Role::Plain); // SSP counter
    link.clockDivider = {mapper.Kept(0x124516C, Role::Setting).Part(1, 0),
                         mapper.Kept(0x1245170, Role::Setting).Part(1, 0)};
    // The clock register is shared by the links, and each takes the bit of its own index.
    link.audioClock = audioClocks.Bit(index);

    link.pingLow = mapper.Kept(0x1245810, Role::ReadOnly);
    link.pingHigh = mapper.Kept(0x1245814, Role::ReadOnly);
    link.wakeEnables = {wakeEnables.Bit(index), map.interruptEnable[1].Bit(22 + index)};
    link.wakeStatus = Global(map, 0x1241474 + index * kWord, Role::ClearedByOnes).Bit(0);

    link.events.errorReason = mapper.Kept(0x12450CC, Role::ErrorReason);
    link.events.errorMask = mapper.Kept(0x12450D0, Role::Plain);
    // Each reason word is followed by its mask, so these two pairs lie on either side of the pair
    // mapped above.
    for (const uint32_t reason : {0x12450C4U, 0x12450D4U}) { // the FIFOs', and the second word
        mapper.Kept(reason, Role::ErrorReason);
        mapper.Kept(reason + kWord, Role::Plain);
    }
}

RegisterMap OakMap()
{
    RegisterMap map;
    MapSharedRegisters(map, Generation::Oak);
    // Has to come before the links, which take their summary bits from it. Only the first status
    // word is mapped on Oak.
    map.interruptStatus[0] = Global(map, 0x1241A1C, Role::ClearedByOnes);
    map.syncEnable = Global(map, 0x1244D04, Role::SyncSelection).Part(3, 0);
    map.syncPreSelect = Global(map, 0x1244D08, Role::SyncSelection).Part(3, 0);
    Global(map, 0x1244D0C, Role::Plain); // the synchronised data ports

    // Both registers are claimed here once, and MapOakManager picks out each link's bit.
    const Field audioClocks = Global(map, 0x1241030, Role::SharedSetting);
    const Field wakeEnables = Global(map, 0x1241458, Role::SharedSetting);
    // Ends because each call adds a link to the map through its LinkMapper.
    while (map.links.size() < kOakLinks) {
        MapOakManager(map, audioClocks, wakeEnables);
    }
    return map;
}

} // namespace

const RegisterMap& MapOf(Generation generation)
{
    // Built on the first call and shared from then on. The entries must stand in the order of the
    // Generation values, as the value is the index; one beyond the last makes at() throw.
    static const std::array maps{TwoLinkMap(Generation::Birch), TwoLinkMap(Generation::Cedar),
                                 TwoLinkMap(Generation::Maple), OakMap()};
    return maps.at(static_cast<size_t>(generation));
}

} // namespace board
