// For the kernel programs: the destinations the filter never blocks.
#pragma once

// What the filter never blocks, as it reads an address: 10/8, 127/8, 169.254/16, 172.16/12,
// 192.168/16; ::, ::1, an IPv4-mapped one of those, a first group written "fe80", or one whose
// text begins "fc" or "fd" (0xfc00-0xfdff, 0xfc0-0xfdf, 0xfc, 0xfd).
static __always_inline int localIpv4(__u32 address) {  // in network order
  __u8 a = address & 0xff;
  __u8 b = (address >> 8) & 0xff;
  return a == 10 || a == 127 || (a == 169 && b == 254) || (a == 172 && b >= 16 && b <= 31) ||
         (a == 192 && b == 168);
}

static __always_inline int localIpv6(const __u32 words[4]) {
  __u32 w0 = bpf_ntohl(words[0]), w1 = bpf_ntohl(words[1]), w2 = bpf_ntohl(words[2]),
        w3 = bpf_ntohl(words[3]);
  if (w0 == 0 && w1 == 0 && w2 == 0 && (w3 == 0 || w3 == 1)) return 1;
  if (w0 == 0 && w1 == 0 && w2 == 0xffff) return localIpv4(words[3]);
  __u32 group = w0 >> 16;
  return group == 0xfe80 || (group >= 0xfc00 && group <= 0xfdff) ||
         (group >= 0xfc0 && group <= 0xfdf) || group == 0xfc || group == 0xfd;
}
