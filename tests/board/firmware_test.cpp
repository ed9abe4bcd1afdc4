// The firmware's answers, byte for byte.
#include <gtest/gtest.h>

#include "board/firmware.h"

namespace board {
namespace {

using namespace std::string_literals;
using Reply = std::pair<NTSTATUS, std::string>;

Reply Ask(Firmware& firmware, uint32_t code, const std::string& request, size_t room)
{
    const std::vector<uint8_t> input(request.begin(), request.end());
    std::vector<uint8_t> output(room);
    size_t bytes = 0;
    const NTSTATUS status = firmware.InternalControl(code, input, output, bytes);
    // Cuts the buffer to the count reported, so that unused room stays out of the comparison.
    return {status, std::string(output.begin(), output.end()).substr(0, bytes)};
}

Reply Evaluate(Firmware& firmware, const std::string& name, size_t room)
{
    // The name is zero-padded to 256 bytes after the signature; a longer one would wrap the
    // subtraction.
    return Ask(firmware, 0x32C018, "AeiA" + name + std::string(256 - name.size(), '\0'), room);
}

TEST(Firmware, EvaluatesAnObjectOrAsksForRoom)
{
    Firmware firmware;
    firmware.Define("PKG0", AcpiObject::Package({"k", AcpiObject::Package({0x105})}));
    // 12 bytes of header, 8 for "k" with its null and padding, and 12 for the nested package
    // around 0x105 make 32.
    EXPECT_EQ(Evaluate(firmware, "PKG0", 32),
              Reply(STATUS_SUCCESS, "AeoB\x20\0\0\0\2\0\0\0\1\0\2\0k\0\0\0\3\0\x08\0\0\0\4\0\5\1\0\0"s));
    // One byte short, 20 bytes still come back: the length field gives the 32 needed, and the
    // count stays 0.
    EXPECT_EQ(Evaluate(firmware, "PKG0", 31), Reply(STATUS_BUFFER_OVERFLOW, "AeoB\x20" + std::string(15, '\0')));
    EXPECT_EQ(Evaluate(firmware, "NONE", 32).first, STATUS_OBJECT_NAME_NOT_FOUND);

    // The hook also sees failed queries, and can turn one into a success.
    firmware.SetTamper([](const Firmware::Query&, Firmware::Answer& answer) { answer = {STATUS_SUCCESS, {'x'}}; });
    EXPECT_EQ(Evaluate(firmware, "NONE", 32), Reply(STATUS_SUCCESS, "x"));
}

TEST(Firmware, ListsPeripheralsAndGivesTheirAddresses)
{
    Firmware firmware;
    firmware.AddPeripheral(1, 0x010203040506);
    // Each length counts the terminating null: 25 characters give 0x1A.
    EXPECT_EQ(Ask(firmware, 0x32C020, "AeiH\4\0\0\0\5\0\0\0_DSD\0"s, 200),
              Reply(STATUS_SUCCESS, "AeiG\2\0\0\0\0\0\0\0\x1A\0\0\0\\_SB_.PCI0.ORU_.KELT._DSD\0"
                                    "\0\0\0\0\x1F\0\0\0\\_SB_.PCI0.ORU_.KELT.SW00._DSD\0"s));
    // Little-endian 0x0001010203040506: the address fills the low 48 bits, with a 1 above it.
    EXPECT_EQ(Evaluate(firmware, "\\_SB_.PCI0.ORU_.KELT.SW00._ADR", 24),
              Reply(STATUS_SUCCESS, "AeoB\x18\0\0\0\1\0\0\0\0\0\x08\0\6\5\4\3\2\1\1\0"s));
}

} // namespace
} // namespace board
