// Plays a script's steps on a booted machine. It remembers the handles that the driver has given,
// also those that it has taken back, so that later steps can name them.
#pragma once

#include <set>

#include "kelt_ioctls.h"
#include "listener.h"
#include "sender.h"

namespace fuzz {

class Player {
public:
    // An orderly player keeps to what well-behaved callers do, so a clash on the wire or a break in a stream is the
    // driver's fault. Any other can cause one itself, by a register write or by a port that it leaves running.
    Player(Rig& rig, bool orderly);
    ~Player();

    void Play(Choices line);

private:
    struct Stream {
        uint8_t endpoint = 0;
        KELT_DMA_DIRECTION direction = DmaDirection_Transmit;
        KELT_STREAM_FORMAT format{};
        std::vector<KELT_DMA_DATAPORT_ENTRY> ports;
        std::vector<KELT_AGG_CONNECTION> connections;
        bool legacy = false;
        bool open = false;
        KELT_DMA_CONTEXT context{};       // has the handle, whichever request gave it
        std::optional<Listener> listener; // while nothing has been done that may break its audio
    };

    struct Step {
        const char* name;
        void (Player::*play)(Choices&);
        bool orderly = false;
        int requests = 1; // about how many it sends
    };
    static const Step kSteps[];

    // player.cpp: what happens to the machine
    void Wait(Choices& choices);
    void Idle(Choices& choices);
    void Hold(Choices& choices);
    void Alert(Choices& choices);
    void Replug(Choices& choices);
    void SleepSystem(Choices& choices);
    void Restart(Choices& choices);
    void Remove(Choices& choices);
    void Barrage(Choices& choices);

    // class_steps.cpp
    void Query(Choices& choices);
    void DeclarePeripheral(Choices& choices);
    void DeclarePort(Choices& choices);
    void DeclareBulkPort(Choices& choices);
    void Registers(Choices& choices);
    void Controls(Choices& choices);
    void Memory(Choices& choices);
    void LoadFirmware(Choices& choices);
    void Callbacks(Choices& choices);
    void Group(Choices& choices);
    void Commit(Choices& choices);
    void Diagnose(Choices& choices);

    // stream_steps.cpp
    void OpenStream(Choices& choices);
    void CloseStream(Choices& choices);
    void AllocateStream(Choices& choices);
    void StreamRequest(Choices& choices);
    void PortRequest(Choices& choices);
    void LegacyRequest(Choices& choices);
    void Map(Choices& choices);

    Stream PlanStream(Choices& choices);
    void PlanConnection(Stream& stream, Choices& choices);
    bool IsTaken(const Stream& planned) const;
    bool Allocate(Stream& stream);
    KELT_DMA_BUFFER_INFO AllocateBuffer(const Stream& stream, uint32_t bytes);
    void RegisterEvent(const Stream& stream, uintptr_t event);
    void SendHandle(const Stream& stream, uint32_t code);
    void SendToPort(const Stream& stream, const KELT_DMA_DATAPORT_ENTRY& port, uint32_t code, uint32_t commitId = 0);
    void SendToPorts(const Stream& stream, uint32_t code, uint32_t commitId = 0);
    void AddMap(const std::vector<KELT_AGG_CONNECTION>& connections);
    void Close(Stream& stream);
    uint32_t CreateGroup(Choices& choices);

    // Shared by the steps
    sim::Codec& AnyCodec(Choices& choices) { return choices.From(m_rig.Codecs()); }
    Stream& AnyStream(Choices& choices);
    uint32_t AnyCommitId(Choices& choices) const;
    static uint8_t NumberOf(const sim::Codec& codec) { return codec.HasDriver() ? codec.Number() : 1; }
    void StopListening();
    void SetHeld(sim::Codec& codec, bool held);

    // Where there is no such child, these go to the controller.
    std::optional<Bytes> ToChild(const sim::Codec& codec, uint32_t code, Bytes input, Bytes output = {});
    std::optional<Bytes> ToAggregator(uint32_t code, Bytes input, Bytes output = {});
    std::optional<Bytes> ToController(uint32_t code, Bytes input, Bytes output = {});

    Rig& m_rig;
    const bool m_orderly;
    Sender m_sender;
    std::deque<Stream> m_streams;
    std::set<sim::Codec*> m_held;
    uint32_t m_group = 1;
    uint32_t m_map = 1;
};

} // namespace fuzz
