// Dropping the resident pages of a file mapping: only where the file still
// holds every page's values, and read again from it after.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "base/file_pages.h"
#include "support/test_support.h"

namespace {

const std::size_t kPage = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
constexpr std::size_t kPages = 16;

// Whether the page at `address` is in this process's page table
// (/proc/self/pagemap: bit 63 of its entry).
bool resident(const void* address) {
    const int fd = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    uint64_t entry = 0;
    const auto offset = static_cast<off_t>(reinterpret_cast<std::uintptr_t>(address) / kPage * sizeof(entry));
    EXPECT_EQ(::pread(fd, &entry, sizeof(entry), offset), static_cast<ssize_t>(sizeof(entry)));
    ::close(fd);
    return (entry >> 63) != 0;
}

// A file of kPages pages of numbered floats, mapped privately for reading
// and writing as the model folders are, every page read once.
class MappedNumbers : public ::testing::Test {
protected:
    void SetUp() override {
        std::vector<float> numbers(kPages * kPage / sizeof(float));
        std::iota(numbers.begin(), numbers.end(), 0.0f);
        const std::string path = dir_.path("numbers.bin");
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(numbers.data()), static_cast<std::streamsize>(kPages * kPage));
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        void* address = ::mmap(nullptr, kPages * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
        ::close(fd);
        ASSERT_NE(address, MAP_FAILED);
        data_ = static_cast<float*>(address);
        for (std::size_t i = 0; i < numbers.size(); ++i) {
            sum_ += data_[i];
        }
    }
    void TearDown() override {
        if (data_ != nullptr) {
            ::munmap(data_, kPages * kPage);
        }
    }
    char* bytes() const { return reinterpret_cast<char*>(data_); }
    double sum() const {
        double total = 0;
        for (std::size_t i = 0; i < kPages * kPage / sizeof(float); ++i) {
            total += data_[i];
        }
        return total;
    }

    timbre::test::TempDir dir_;
    float* data_ = nullptr;
    double sum_ = 0;
};

TEST_F(MappedNumbers, WholePagesInsideTheRangeLeaveAndComeBackWithTheirValues) {
    ASSERT_TRUE(resident(bytes() + 2 * kPage));
    // From the middle of page 1 to the middle of page 9: pages 2 to 8 go.
    const std::size_t dropped = timbre::FilePages().drop(bytes() + kPage + 100, 8 * kPage);
    EXPECT_EQ(dropped, 7 * kPage);
    EXPECT_TRUE(resident(bytes() + kPage));
    for (std::size_t page = 2; page <= 8; ++page) {
        EXPECT_FALSE(resident(bytes() + page * kPage)) << "page " << page;
    }
    EXPECT_TRUE(resident(bytes() + 9 * kPage));
    EXPECT_EQ(sum(), sum_); // read again from the file
}

TEST_F(MappedNumbers, AMappingWithAWrittenPageKeepsEveryPage) {
    data_[3 * kPage / sizeof(float)] = -1.0f; // only in this process's copy of page 3
    EXPECT_EQ(timbre::FilePages().drop(bytes(), kPages * kPage), 0u);
    EXPECT_EQ(data_[3 * kPage / sizeof(float)], -1.0f);
    EXPECT_TRUE(resident(bytes() + 5 * kPage));
}

TEST_F(MappedNumbers, ARangeReachingBeyondTheMappingStays) {
    EXPECT_EQ(timbre::FilePages().drop(bytes() + kPage, kPages * kPage), 0u);
    EXPECT_TRUE(resident(bytes() + 2 * kPage));
}

TEST(FilePages, MemoryOfNoFileStays) {
    std::vector<float> values(kPages * kPage / sizeof(float), 2.5f);
    EXPECT_EQ(timbre::FilePages().drop(values.data(), values.size() * sizeof(float)), 0u);
    EXPECT_EQ(std::accumulate(values.begin(), values.end(), 0.0), 2.5 * static_cast<double>(values.size()));
}

} // namespace
