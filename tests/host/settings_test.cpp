// The registry and the trace, from both sides.
#include "toy_driver.h"

namespace host {
namespace {

// The result points at the given text and copies nothing, so the text must outlive it, as the
// literals used here do.
UNICODE_STRING Name(const char16_t* text)
{
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, text);
    return name;
}

TEST(Registry, AnswersByNameAndType)
{
    Toy toy;
    toy.system.DriverKey().Set("Number", 7).Set("Text", "ab");
    WDFKEY key = nullptr;
    ASSERT_EQ(WdfDeviceOpenRegistryKey(toy.device, PLUGPLAY_REGKEY_DRIVER, 0, nullptr, &key), STATUS_SUCCESS);
    // Lookup ignores case, so the capitals find the number, but a trailing space makes a different
    // name.
    const UNICODE_STRING number = Name(u"NUMBER"), text = Name(u"Text"), absent = Name(u"Number ");
    uint32_t value = 0;
    EXPECT_EQ(WdfRegistryQueryULong(key, &number, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 7U);
    EXPECT_EQ(WdfRegistryQueryULong(key, &text, &value), STATUS_OBJECT_TYPE_MISMATCH);
    EXPECT_EQ(WdfRegistryQueryULong(key, &absent, &value), STATUS_OBJECT_NAME_NOT_FOUND);
    char16_t wide[2];
    EXPECT_EQ(WdfRegistryQueryValue(key, &text, sizeof(wide), wide, &value, nullptr), STATUS_BUFFER_OVERFLOW);
    // On overflow the size that would have been needed is reported: two characters and a
    // terminator make 6 bytes, while the buffer has 4.
    EXPECT_EQ(value, 6U);
    WdfRegistryClose(key);

    // With the key gone, opening it has to fail, where above a missing value failed only at its
    // query.
    toy.system.DeleteDriverKey();
    EXPECT_FALSE(NT_SUCCESS(WdfDeviceOpenRegistryKey(toy.device, PLUGPLAY_REGKEY_DRIVER, 0, nullptr, &key)));
}

TEST(Trace, KeepsTheEventsThatItsConsumerAskedFor)
{
    System system;
    // Sets the highest level and the keyword bits that the consumer wants. Of the events below,
    // the first has level 5 and is too detailed, the second passes on level but shares no keyword
    // bit, and the third meets both, as a level equal to the limit is let through.
    system.Tracing().EnableConsumer(4, 0x10);
    REGHANDLE handle = 0;
    ASSERT_EQ(EtwRegister(&kToyInterface, nullptr, nullptr, &handle), STATUS_SUCCESS);
    const uint32_t number = 8;
    // Each field is a pointer and a size in bytes. The 5 includes the text's terminator.
    const EVENT_DATA_DESCRIPTOR fields[] = {{&number, 4}, {"text", 5}};
    const EVENT_DESCRIPTOR events[] = {
        {.Level = 5, .Keyword = 0x10}, {.Level = 2, .Keyword = 0x20}, {.Id = 3, .Level = 4, .Keyword = 0x10}};
    for (const EVENT_DESCRIPTOR& event : events) {
        EtwWrite(handle, &event, nullptr, 2, fields);
    }
    EtwUnregister(handle);

    ASSERT_EQ(system.Tracing().Events().size(), 1U);
    const EtwEvent& event = system.Tracing().Events()[0];
    EXPECT_EQ(event.descriptor.Id, 3);
    EXPECT_EQ(event.Number(0), 8U);
    EXPECT_EQ(event.Text(1), "text");
}

} // namespace
} // namespace host
