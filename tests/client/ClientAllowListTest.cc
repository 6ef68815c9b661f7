// Which peers the client allow-list lets in, and what it says about entries it cannot read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/ClientAllowList.h"
#include "config/FLog.h"
#include "foundation/FString.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

namespace {

using testsupport::ChannelCapture;
using testsupport::ChannelSwap;

struct AllowCase {
    const char* list;                 // the setting's text; null when the key is absent
    std::vector<const char*> allowed; // peers let in
    std::vector<const char*> refused; // peers turned away
    uint32_t entries;                 // entries taken
    const char* warnings;             // Sys.log lines for entries left out
};

TEST(ClientAllowList, MatchesAddressesAndPrefixesOfBothFamilies) {
    const AllowCase cases[] = {
        {nullptr, {"127.0.0.1", "10.1.2.3", "::1"}, {}, 0, ""},
        {"", {"127.0.0.1", "2001:db8::1"}, {}, 0, ""},
        {"127.0.0.1", {"127.0.0.1", "::ffff:127.0.0.1"}, {"127.0.0.2", "::1", "::127.0.0.1", "", "localhost"}, 1, ""},
        // An IPv4 address written in its IPv4-mapped IPv6 form is the same peer, prefixes included.
        {"::ffff:127.0.0.1", {"127.0.0.1", "::ffff:127.0.0.1"}, {"127.0.0.2", "::1"}, 1, ""},
        {"::ffff:10.0.0.0/104", {"10.1.2.3", "::ffff:10.255.0.1"}, {"11.0.0.1", "::a01:203"}, 1, ""},
        {"::ffff:0:0/96", {"1.2.3.4", "255.255.255.255"}, {"::1", "2001:db8::1"}, 1, ""},
        {"10.0.0.0/8", {"::ffff:10.9.9.9"}, {"::ffff:11.0.0.1", "::10.9.9.9"}, 1, ""},
        {"10.0.0.0/8, 192.168.1.0/24\t172.16.5.5",
         {"10.255.0.1", "192.168.1.200", "172.16.5.5"},
         {"11.0.0.1", "192.168.2.1", "172.16.5.6"},
         3,
         ""},
        {"192.168.1.128/25", {"192.168.1.128", "192.168.1.255"}, {"192.168.1.127"}, 1, ""},
        {"0.0.0.0/0", {"1.2.3.4", "255.255.255.255"}, {"::1"}, 1, ""},
        {"2001:db8::/32 ::1", {"2001:db8:ffff::7", "::1"}, {"2001:db9::1", "127.0.0.1"}, 2, ""},
        {"fe80::/10", {"febf::1"}, {"fec0::1"}, 1, ""},
        // Entries it cannot read are left out and said so; the rest still counts.
        {"10.0.0.1 10.0.0.0/33 host.example 10.0.0.0/ 10.0.0.0/x1 ::/129",
         {"10.0.0.1"},
         {"10.0.0.2"},
         1,
         "(WRN0042)Invalid entry in cstaClientAllow: 10.0.0.0/33; left out\n"
         "(WRN0042)Invalid entry in cstaClientAllow: host.example; left out\n"
         "(WRN0042)Invalid entry in cstaClientAllow: 10.0.0.0/; left out\n"
         "(WRN0042)Invalid entry in cstaClientAllow: 10.0.0.0/x1; left out\n"
         "(WRN0042)Invalid entry in cstaClientAllow: ::/129; left out\n"},
        // A list whose every entry is unreadable lets nobody in: a typo never opens the port to all.
        {"10.0.0.300",
         {},
         {"10.0.0.1", "127.0.0.1"},
         0,
         "(WRN0042)Invalid entry in cstaClientAllow: 10.0.0.300; left out\n"
         "(ERR0045)Quorvel: cstaClientAllow cannot be read (none of its entries is an address or a prefix); no CSTA "
         "client is let in\n"},
    };
    for (const AllowCase& c : cases) {
        SCOPED_TRACE(c.list ? c.list : "(absent)");
        ChannelCapture sys;
        ChannelSwap swap(sysLog, sys.channel());
        ClientAllowList* list = new ClientAllowList(c.list ? FString::stringWithCString(c.list) : nullptr);
        for (const char* peer : c.allowed) EXPECT_TRUE(list->allows(FString::stringWithCString(peer))) << peer;
        for (const char* peer : c.refused) EXPECT_FALSE(list->allows(FString::stringWithCString(peer))) << peer;
        EXPECT_EQ(list->count(), c.entries);
        EXPECT_EQ(sys.text(), c.warnings);
        list->release();
        testsupport::drainPool();
    }
}

} // namespace
