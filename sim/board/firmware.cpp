// ACPI objects in the ACPI driver's buffer formats.
#include "board/firmware.h"

#include <algorithm>
#include <cstring>

#include "host/verifier.h"
#include "platform/acpi.h"

namespace board {
namespace {

using Bytes = std::vector<uint8_t>;

// Link 1 sets bit 48, so a device ID must stay below that bit or it would alter the link number.
constexpr uint32_t kAddressLinkShift = 48;

// Both kinds of output have a header of this size, and ask for more room in the same place.
constexpr size_t kOutputHeaderBytes = sizeof(ACPI_EVAL_OUTPUT_BUFFER);
constexpr size_t kBytesNeededOffset = offsetof(ACPI_EVAL_OUTPUT_BUFFER, Length);
// Fit cuts both kinds of output with the same two numbers, so a difference between the structures
// has to stop the build.
static_assert(kOutputHeaderBytes == sizeof(ACPI_ENUM_CHILDREN_OUTPUT_BUFFER));
static_assert(kBytesNeededOffset == offsetof(ACPI_ENUM_CHILDREN_OUTPUT_BUFFER, NumberOfChildren));

// The values follow each other without padding, so the type of each argument sets the layout;
// callers cast where a field has a fixed width.
template <class... Values>
Bytes Packed(const Values&... values)
{
    Bytes bytes((sizeof(values) + ...));
    uint8_t* next = bytes.data();
    ((std::memcpy(next, &values, sizeof(values)), next += sizeof(values)), ...);
    return bytes;
}

Bytes Terminated(std::string_view text)
{
    // The extra byte starts as zero and is the terminator.
    Bytes bytes(text.size() + 1);
    std::copy(text.begin(), text.end(), bytes.begin());
    return bytes;
}

void Append(Bytes& bytes, const Bytes& more)
{
    bytes.insert(bytes.end(), more.begin(), more.end());
}

// A malformed request is the driver's fault, and no firmware could cause it.
void Require(bool condition, const char* what)
{
    if (!condition) {
        host::Fail(host::Format("the ACPI driver is sent %s", what));
    }
}

uint32_t WordAt(std::span<const uint8_t> input, size_t offset)
{
    uint32_t word = 0;
    Require(offset + sizeof(word) <= input.size(), "a short input");
    // Copied rather than cast, as the input is plain bytes with no promise of alignment.
    std::memcpy(&word, &input[offset], sizeof(word));
    return word;
}

// The name ends at the first zero, which must lie within the field; whatever follows it there is
// ignored.
std::string NameAt(std::span<const uint8_t> input, size_t offset, size_t bytes)
{
    Require(offset + bytes <= input.size(), "a short input");
    const auto field = input.subspan(offset, bytes);
    const auto end = std::find(field.begin(), field.end(), 0);
    Require(end != field.end(), "a name without its terminator");
    return {field.begin(), end};
}

// The signature is checked before the fields behind it are used. An evaluation has its name in an
// array of fixed size, while an enumeration gives the length of its own.
std::string NameIn(uint32_t code, std::span<const uint8_t> input)
{
    if (code == IOCTL_ACPI_EVAL_METHOD_EX) {
        using Input = ACPI_EVAL_INPUT_BUFFER_EX;
        Require(WordAt(input, 0) == ACPI_EVAL_INPUT_BUFFER_SIGNATURE_EX, "a wrong signature");
        return NameAt(input, offsetof(Input, MethodName), sizeof(Input::MethodName));
    }
    using Input = ACPI_ENUM_CHILDREN_INPUT_BUFFER;
    Require(code == IOCTL_ACPI_ENUM_CHILDREN, "an unknown request");
    Require(WordAt(input, 0) == ACPI_ENUM_CHILDREN_INPUT_BUFFER_SIGNATURE, "a wrong signature");
    Require(WordAt(input, offsetof(Input, Flags)) == ENUM_CHILDREN_NAME_IS_FILTER, "an enumeration without a filter");
    return NameAt(input, offsetof(Input, Name), WordAt(input, offsetof(Input, NameLength)));
}

// A relative path lies below the controller. An empty one gives the controller's path with a dot
// at its end, which Enumerate uses as its prefix.
std::string Absolute(std::string_view path)
{
    return path.starts_with('\\') ? std::string(path) : std::string(Firmware::kControllerPath).append(".").append(path);
}

} // namespace

AcpiObject::AcpiObject(uint16_t type, Bytes data, uint32_t elements)
    : m_type(type), m_data(std::move(data)), m_elements(elements)
{
}

// 0xFFFFFFFF still takes four bytes of data, and 0x100000000 takes eight.
AcpiObject AcpiObject::Integer(uint64_t value)
{
    return value > UINT32_MAX ? Integer64(value)
                              : AcpiObject(ACPI_METHOD_ARGUMENT_INTEGER, Packed(static_cast<uint32_t>(value)));
}

// Eight bytes however small the value, for objects such as _ADR whose width must not depend on it.
AcpiObject AcpiObject::Integer64(uint64_t value)
{
    return {ACPI_METHOD_ARGUMENT_INTEGER, Packed(value)};
}

AcpiObject AcpiObject::String(std::string_view text)
{
    return {ACPI_METHOD_ARGUMENT_STRING, Terminated(text)};
}

AcpiObject AcpiObject::Buffer(Bytes bytes)
{
    return {ACPI_METHOD_ARGUMENT_BUFFER, std::move(bytes)};
}

// The elements are flattened into arguments here, so their count is kept beside the bytes. Only
// Evaluate writes that count; a package nested in another carries just its length.
AcpiObject AcpiObject::Package(const std::vector<AcpiObject>& elements)
{
    Bytes data;
    for (const AcpiObject& element : elements) {
        element.AppendTo(data);
    }
    return {ACPI_METHOD_ARGUMENT_PACKAGE, std::move(data), static_cast<uint32_t>(elements.size())};
}

AcpiObject AcpiObject::Uuid(const GUID& uuid)
{
    return Buffer(Packed(uuid));
}

void AcpiObject::AppendTo(Bytes& bytes) const
{
    // The length field has 16 bits, and the cast below would silently cut a longer one.
    if (m_data.size() > UINT16_MAX) {
        host::Fail("an ACPI object is too long for an argument");
    }
    const size_t start = bytes.size();
    Append(bytes, Packed(m_type, static_cast<uint16_t>(m_data.size())));
    Append(bytes, m_data);
    // An argument takes at least the size of its structure, 8 bytes: the string "ab" has 4 of
    // header and 3 of data, and gains one of padding that its length field does not count.
    bytes.resize(std::max(bytes.size(), start + sizeof(ACPI_METHOD_ARGUMENT)));
}

// A package's elements stand directly as the output's arguments, without a header for the package
// itself; any other object is a single argument. The length includes the output's own header, so a
// 32-bit integer gives 12 + 8 = 20.
Bytes AcpiObject::Evaluate() const
{
    const bool isPackage = m_type == ACPI_METHOD_ARGUMENT_PACKAGE;
    Bytes arguments;
    if (isPackage) {
        arguments = m_data;
    } else {
        AppendTo(arguments);
    }
    const auto length = static_cast<uint32_t>(offsetof(ACPI_EVAL_OUTPUT_BUFFER, Argument) + arguments.size());
    Bytes output = Packed(ACPI_EVAL_OUTPUT_BUFFER_SIGNATURE, length, isPackage ? m_elements : 1U);
    Append(output, arguments);
    return output;
}

AcpiObject PropertyPackage(const Properties& properties)
{
    std::vector<AcpiObject> pairs;
    for (const Property& property : properties) {
        pairs.push_back(AcpiObject::Package({AcpiObject::String(property.key), property.value}));
    }
    return AcpiObject::Package(pairs);
}

// Each UUID says how to read the package right after it, so the two must stay in pairs and in this
// order.
AcpiObject DeviceSpecificData(const Properties& properties, const Properties& subproperties)
{
    std::vector<AcpiObject> elements{AcpiObject::Uuid(kDevicePropertiesUuid), PropertyPackage(properties)};
    if (!subproperties.empty()) {
        elements.push_back(AcpiObject::Uuid(kHierarchicalDataUuid));
        elements.push_back(PropertyPackage(subproperties));
    }
    return AcpiObject::Package(elements);
}

Firmware::Firmware()
{
    DefineControllerData();
}

Firmware& Firmware::SetController(Properties properties)
{
    m_controller = std::move(properties);
    return DefineControllerData();
}

// A link takes two objects: its own package, and the entry in the controller's _DSD that names it.
// Setting the same link again replaces its properties.
Firmware& Firmware::SetLink(uint32_t link, const Properties& properties)
{
    m_linkPackages[link] = host::Format("LNK%u", link);
    Define(m_linkPackages[link], DeviceSpecificData(properties));
    return DefineControllerData();
}

// Built anew from everything set so far, so SetController and SetLink may come in any order. It
// also replaces a _DSD that was defined directly on the controller.
Firmware& Firmware::DefineControllerData()
{
    Properties links;
    for (const auto& [link, package] : m_linkPackages) {
        links.push_back({host::Format("mipi-sdw-link-%u-subproperties", link), AcpiObject::String(package)});
    }
    return Define("_DSD", DeviceSpecificData(m_controller, links));
}

// Names run SW00, SW01 and on in hexadecimal, across all links. The one returned is relative to
// the controller, and Define takes it as a prefix for further objects.
std::string Firmware::AddPeripheral(uint32_t link, uint64_t deviceId, const Properties& properties)
{
    std::string name = host::Format("SW%02X", m_peripherals++);
    Define(name + "._ADR", AcpiObject::Integer64(uint64_t{link} << kAddressLinkShift | deviceId));
    Define(name + "._DSD", DeviceSpecificData(properties));
    return name;
}

// Compares absolute paths, so the relative and the full spelling of a path find the same object.
std::vector<Firmware::NamedObject>::iterator Firmware::Find(std::string_view path)
{
    const std::string absolute = Absolute(path);
    return std::find_if(m_objects.begin(), m_objects.end(),
                        [&](const NamedObject& named) { return named.path == absolute; });
}

Firmware& Firmware::Define(std::string_view path, AcpiObject object)
{
    if (const auto found = Find(path); found != m_objects.end()) {
        // Replaced in place, so the object keeps its position in an enumeration.
        found->object = std::move(object);
    } else {
        m_objects.push_back({Absolute(path), std::move(object)});
    }
    return *this;
}

Firmware& Firmware::Undefine(std::string_view path)
{
    if (const auto found = Find(path); found != m_objects.end()) {
        m_objects.erase(found);
    }
    return *this;
}

// Too little room for a header gets no bytes at all; room for a header but not for the whole
// output gets a header that tells the size needed.
Firmware::Answer Firmware::Fit(const Query& query, Bytes output)
{
    if (query.outputBytes < kOutputHeaderBytes) {
        return {STATUS_BUFFER_TOO_SMALL, {}};
    }
    if (output.size() <= query.outputBytes) {
        return {STATUS_SUCCESS, std::move(output)};
    }
    // The full size has to be read before the cut. An output of 100 bytes for a caller with room
    // for 20 keeps its signature, has 100 in its second word, and is filled up with zeros to 20.
    const auto needed = static_cast<uint32_t>(output.size());
    output.resize(kBytesNeededOffset);
    Append(output, Packed(needed));
    output.resize(kOutputHeaderBytes);
    return {STATUS_BUFFER_OVERFLOW, std::move(output)};
}

Firmware::Answer Firmware::Evaluate(const Query& query)
{
    const auto found = Find(query.name);
    return found != m_objects.end() ? Fit(query, found->object.Evaluate()) : Answer{STATUS_OBJECT_NAME_NOT_FOUND, {}};
}

// Matches by the end of the path at any depth below the controller: _ADR finds the address object
// of each peripheral, and gives the path of that object, not of its device. No match is still a
// success, with a count of 0.
Firmware::Answer Firmware::Enumerate(const Query& query) const
{
    Bytes children;
    uint32_t count = 0;
    for (const NamedObject& named : m_objects) {
        if (named.path.starts_with(Absolute("")) && named.path.ends_with("." + query.name)) {
            const uint32_t flags = 0;
            // The name length counts the terminator that Terminated adds.
            Append(children, Packed(flags, static_cast<uint32_t>(named.path.size() + 1)));
            Append(children, Terminated(named.path));
            ++count;
        }
    }
    Bytes output = Packed(ACPI_ENUM_CHILDREN_OUTPUT_BUFFER_SIGNATURE, count);
    Append(output, children);
    return Fit(query, std::move(output));
}

NTSTATUS Firmware::InternalControl(uint32_t code, std::span<const uint8_t> input, std::span<uint8_t> output,
                                   size_t& bytesReturned)
{
    const Query query{code, NameIn(code, input), output.size()};
    // NameIn has already required one of the two codes, so whatever is not an evaluation is an
    // enumeration.
    Answer answer = code == IOCTL_ACPI_EVAL_METHOD_EX ? Evaluate(query) : Enumerate(query);
    // The hook gets the answer after it was fitted to the caller's room, and may change both its
    // status and its bytes.
    if (m_tamper) {
        m_tamper(query, answer);
    }
    // An answer that the hook made longer is cut to the caller's buffer. The bytes are copied
    // whatever the status, as an overflow has to deliver its header.
    bytesReturned = std::min(answer.bytes.size(), output.size());
    std::copy_n(answer.bytes.begin(), bytesReturned, output.begin());
    return answer.status;
}

} // namespace board
