// The sanitizer's settings for a process that runs many short lives.

// The default holds back the freed memory of a hundred runs, and faulting in fresh pages then takes a
// third of the time. This still holds back several runs' worth.
extern "C" const char* __asan_default_options()
{
    return "quarantine_size_mb=32";
}
