#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

// Every descriptor of the process in use for as long as it lives: the soft limit
// is lowered to just above a new descriptor, and duplicates of it fill whatever
// is free below. Descriptors that are already open stay usable.
class DescriptorShortage
{
public:
    DescriptorShortage()
        : Source(open("/dev/null", O_RDONLY | O_CLOEXEC))
    {
        getrlimit(RLIMIT_NOFILE, &Saved);
        rlimit lowered = Saved;
        lowered.rlim_cur = rlim_t(Source) + 1;
        Lowered = Source >= 0 && setrlimit(RLIMIT_NOFILE, &lowered) == 0;
        for (int filler; Lowered && (filler = dup(Source)) >= 0;)
            Fillers.push_back(filler);
    }
    ~DescriptorShortage()
    {
        for (int filler : Fillers)
            close(filler);
        close(Source);
        if (Lowered)
            setrlimit(RLIMIT_NOFILE, &Saved);
    }
    DescriptorShortage(const DescriptorShortage&) = delete;
    DescriptorShortage& operator=(const DescriptorShortage&) = delete;

    // False when the limit could not be lowered: nothing is in short supply then.
    bool Lowered = false;

private:
    int Source;
    rlimit Saved {};
    std::vector<int> Fillers;
};
