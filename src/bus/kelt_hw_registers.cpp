// The register accessors: where a link's registers lie in the window, and their trace.
#include "kelt_hw.h"

namespace {

constexpr uint32_t kPortBlockBytes = 0x30;

constexpr uint32_t PortOffset(uint32_t port, uint32_t part)
{
    if (part == kPortRow) {
        return uint32_t{sizeof(uint32_t)} * (port - 1);
    }
    return kPortBlockBytes * (port == 0 ? part : port - 1);
}

// A port register's name, with the digits of the link, port and part that are really meant.
class PortRegisterName {
public:
    PortRegisterName(const PortRegister& reg, uint32_t link, uint32_t port, uint32_t part)
    {
        RtlStringCbCopyA(m_Text, sizeof(m_Text), reg.Name);
        Advance(kLinkDigit, link);
        if (part == kPortRow || port != 0) {
            Advance(kPortDigit, port - 1);
        } else {
            Advance(kPartDigit, part);
        }
    }

    const char* Text() const { return m_Text; }

private:
    // The places of the three digits in a name such as mmORU_SW0_TX_DP0_0_Hctrl_Bank0.
    static constexpr size_t kLinkDigit = 8;
    static constexpr size_t kPortDigit = 15;
    static constexpr size_t kPartDigit = 17;

    void Advance(size_t digit, uint32_t by)
    {
        m_Text[digit] = static_cast<char>(static_cast<uint8_t>(m_Text[digit]) + by);
    }

    char m_Text[64] = {};
};

} // namespace

uint32_t CKeltHw::RegRead(const GlobalRegister& reg, bool trace) const
{
    uint32_t value = 0;
    if (m_RegisterBase == nullptr) {
        KELT_ERROR("[SW%d]Failed for %s P1=%p:P2=%p", m_LinkId, reg.Name, m_RegisterBase, &value);
        return value;
    }
    value = READ_REGISTER_ULONG(RegisterLocation(m_RegisterBase, reg.Address));
    if (trace) {
        KELT_INFO("[SW%d]%s = %08X", m_LinkId, reg.Name, value);
    }
    return value;
}

void CKeltHw::RegWrite(const GlobalRegister& reg, uint32_t value, bool trace)
{
    if (m_RegisterBase == nullptr) {
        KELT_ERROR("[SW%d]Failed for %s P1=%p:P2=%X", m_LinkId, reg.Name, m_RegisterBase, value);
        return;
    }
    volatile uint32_t* const location = RegisterLocation(m_RegisterBase, reg.Address);
    WRITE_REGISTER_ULONG(location, value);
    KeMemoryBarrier();

    // Reading back is a second access, so it is made only for someone who will see it.
    if (trace && Kelt_IsLogEnabled(kLogInfo) && Kelt_IsLogConsumed(kLogInfo)) {
        KELT_INFO("[SW%d]%s = %08X W:%08X", m_LinkId, reg.Name, READ_REGISTER_ULONG(location), value);
    }
}

uint32_t CKeltHw::RegReadSdw(const LinkRegister& reg, bool trace) const
{
    return RegRead({reg.Address + m_LinkId * m_LinkStride, reg.Name}, trace);
}

void CKeltHw::RegWriteSdw(const LinkRegister& reg, uint32_t value, bool trace)
{
    if (m_RegisterBase == nullptr) {
        KELT_ERROR("[SW%d]Failed for %s P1=%p:P2-%X", m_LinkId, reg.Name, m_RegisterBase, value);
        return;
    }
    RegWrite({reg.Address + m_LinkId * m_LinkStride, reg.Name}, value, trace);
}

uint32_t CKeltHw::RegReadSdwDp(const PortRegister& reg, uint32_t port, uint32_t part, bool trace) const
{
    const PortRegisterName name(reg, m_LinkId, port, part);
    if (m_RegisterBase == nullptr) {
        KELT_ERROR("[SW%d]Failed for %s P1=%p:P2-%X", m_LinkId, name.Text(), m_RegisterBase, 0);
        return 0;
    }
    return RegReadSdw({reg.Address + PortOffset(port, part), name.Text()}, trace);
}

void CKeltHw::RegWriteSdwDp(const PortRegister& reg, uint32_t port, uint32_t part, uint32_t value, bool trace)
{
    const PortRegisterName name(reg, m_LinkId, port, part);
    RegWriteSdw({reg.Address + PortOffset(port, part), name.Text()}, value, trace);
}
