/*
 * Fetches an image from the clipboard by running wl-paste or xclip, and separately splits text
 * into file paths. clip_read_image asks for PNG first and hands those bytes on unchanged; failing
 * that it asks for BMP, strips the file header and passes the rest to clip_dib_to_png. That
 * function rewrites plain 24- and 32-bit bitmaps as PNG and wraps the others as BMP files, so its
 * result is not always PNG. Image buffers come from malloc and pass to the caller.
 */
#include "foundation/clip_image.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/text.h"
#include "foundation/thread.h"

extern char **environ;

namespace {

constexpr size_t CLIP_MAX = 16777216;
constexpr int32_t DIB_MAX_SIDE = 32768;
// Caps the raw scan lines, filter bytes included: at width 4096 a line takes 12289 bytes, so 1365
// rows fit and 1366 do not.
constexpr uint64_t PNG_MAX_RAW = 16777215;
constexpr int HELPER_LIMIT_MS = 5000;

// Builds the value byte by byte, so neither the alignment of p nor the machine's byte order
// matters.
uint32_t rd32(const unsigned char *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
unsigned rd16(const unsigned char *p) { return (unsigned)p[0] | (unsigned)p[1] << 8; }

void put_be32(unsigned char *p, uint32_t v)
{
    p[0] = (unsigned char)(v >> 24);
    p[1] = (unsigned char)(v >> 16);
    p[2] = (unsigned char)(v >> 8);
    p[3] = (unsigned char)v;
}
void put_le32(unsigned char *p, uint32_t v)
{
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
    p[2] = (unsigned char)(v >> 16);
    p[3] = (unsigned char)(v >> 24);
}

// The table is filled on the first call; the language guards the construction of a local static
// against concurrent callers.
const uint32_t *crc_table()
{
    static const struct Table {
        uint32_t t[256];
        Table()
        {
            for (uint32_t n = 0; n < 256; n++) {
                uint32_t c = n;
                for (int k = 0; k < 8; k++)
                    c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
                t[n] = c;
            }
        }
    } table;
    return table.t;
}

uint32_t crc32_of(const unsigned char *p, size_t n)
{
    const uint32_t *t = crc_table();
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; i++)
        c = t[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

// Writes one chunk whose data is already in place at p + 8; returns its size.
size_t finish_chunk(unsigned char *p, const char *type, size_t data_len)
{
    put_be32(p, (uint32_t)data_len);
    memcpy(p + 4, type, 4);
    // The CRC covers the type and the data but not the length, hence the start at p + 4.
    put_be32(p + 8 + data_len, crc32_of(p + 4, data_len + 4));
    return data_len + 12;
}

unsigned char *dib_as_bmp(const unsigned char *dib, size_t len, size_t pixel_offset, size_t *out_len)
{
    // The size field of the file header has only 32 bits and must also count the 14 bytes added
    // here.
    if (len > UINT32_MAX - 14)
        return nullptr;
    unsigned char *out = static_cast<unsigned char *>(malloc(len + 14));
    if (!out)
        return nullptr;
    out[0] = 'B';
    out[1] = 'M';
    put_le32(out + 2, (uint32_t)(len + 14));
    put_le32(out + 6, 0);
    // This offset counts from the start of the file, so the header is added: a 40-byte bitmap
    // header with no palette gives 54.
    put_le32(out + 10, (uint32_t)(pixel_offset + 14));
    memcpy(out + 14, dib, len);
    *out_len = len + 14;
    return out;
}

// Checks no bounds itself: the caller must have proved the size limits and that stride * rows
// bytes lie behind pixels. The data is stored uncompressed, so the exact output size is known
// before the single allocation.
unsigned char *dib_as_png(const unsigned char *pixels, int32_t width, int32_t height, unsigned bpp, size_t stride,
                          size_t *out_len)
{
    uint32_t rows = (uint32_t)(height < 0 ? -(int64_t)height : height);
    size_t line = 3 * (size_t)width + 1;
    size_t raw = line * rows;
    // Rounds up, as a stored block holds at most 65535 bytes: raw 65535 gives 1 block, 65536 gives
    // 2.
    size_t blocks = (raw + 65534) / 65535;
    size_t idat = 2 + raw + 5 * blocks + 4;
    // 57 is the signature (8), the IHDR chunk (25), the framing of IDAT (12) and the empty IEND
    // (12). A 1x1 image has raw 4 and idat 15, so total is 72.
    size_t total = idat + 57;
    unsigned char *out = static_cast<unsigned char *>(malloc(total));
    if (!out)
        return nullptr;
    static const unsigned char sig[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    unsigned char *p = out;
    memcpy(p, sig, 8);
    p += 8;

    unsigned char *ih = p + 8;
    put_be32(ih, (uint32_t)width);
    put_be32(ih + 4, rows);
    ih[8] = 8;      // bit depth
    ih[9] = 2;      // RGB
    ih[10] = ih[11] = ih[12] = 0;
    p += finish_chunk(p, "IHDR", 13);

    // IDAT: zlib header, the scan lines in stored blocks, Adler-32.
    unsigned char *z = p + 8;
    *z++ = 0x78;
    *z++ = 0x01;
    uint32_t a = 1, b = 0;
    size_t left_in_block = 0, done = 0;
    unsigned bytes_pp = bpp / 8;
    // Opens a stored block whenever the last one is full: a flag byte that is 1 on the final
    // block, then the length and its complement, low byte first. The Adler-32 sums take only the
    // image bytes, not these headers.
    auto emit = [&](unsigned char byte) {
        if (left_in_block == 0) {
            size_t n = raw - done < 65535 ? raw - done : 65535;
            *z++ = done + n == raw ? 1 : 0;
            *z++ = (unsigned char)(n & 0xFF);
            *z++ = (unsigned char)(n >> 8);
            *z++ = (unsigned char)(~n & 0xFF);
            *z++ = (unsigned char)((~n >> 8) & 0xFF);
            left_in_block = n;
        }
        *z++ = byte;
        left_in_block--;
        done++;
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    };
    for (uint32_t i = 0; i < rows; i++) {
        // A positive height means the bottom row is stored first, while PNG starts at the top:
        // with 3 rows, i = 0 reads row 2.
        uint32_t src_row = height > 0 ? rows - 1 - i : i;
        const unsigned char *row = pixels + (size_t)src_row * stride;
        emit(0);
        for (int32_t x = 0; x < width; x++) {
            const unsigned char *px = row + (size_t)x * bytes_pp;
            // A plain DIB pixel stores blue first and PNG wants red first; the fourth byte of a
            // 32-bit pixel is dropped.
            emit(px[2]);
            emit(px[1]);
            emit(px[0]);
        }
    }
    put_be32(z, (b << 16) | a);
    p += finish_chunk(p, "IDAT", idat);
    p += finish_chunk(p, "IEND", 0);
    *out_len = (size_t)(p - out);
    return out;
}

// Runs a clipboard helper directly (no shell) and collects its standard
// output. 0: it ran and exited 0; 1: it ran and failed; -1: it could not run.
int run_helper(const char *const argv[], std::string *out, bool *too_large)
{
    *too_large = false;
    out->clear();
    int pfd[2];
    if (pipe2(pfd, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, pfd[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);  // only 0-2 reach the helper
    sigset_t none, def;
    sigemptyset(&none);
    sigemptyset(&def);
    // An ignored SIGPIPE would be inherited; with the default action the helper dies when it
    // writes after the read end is closed.
    sigaddset(&def, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &def);
    // The new session makes the helper a group leader, which the kill(-pid) below relies on to
    // reach its children too.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &fa, &attr, const_cast<char *const *>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // While this copy of the write end stays open, read would never report the end of the output.
    close(pfd[1]);
    if (rc != 0) {
        close(pfd[0]);
        return -1;
    }
    // One deadline covers the whole transfer, so a helper that trickles out bytes cannot extend
    // it.
    double deadline = plat_now_ms() + HELPER_LIMIT_MS;
    bool timed_out = false;
    char buf[65536];
    for (;;) {
        int left = (int)(deadline - plat_now_ms());
        if (left <= 0) {
            timed_out = true;
            break;
        }
        struct pollfd p = {pfd[0], POLLIN, 0};
        int pr = poll(&p, 1, left);
        if (pr < 0 && errno == EINTR)
            continue;
        if (pr <= 0) {
            timed_out = pr == 0;
            break;
        }
        ssize_t r = read(pfd[0], buf, sizeof buf);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        // Tested before the append, so out never grows beyond CLIP_MAX.
        if (out->size() + (size_t)r > CLIP_MAX) {
            *too_large = true;
            break;
        }
        out->append(buf, (size_t)r);
    }
    close(pfd[0]);
    // The kill must come before waitpid, which would otherwise wait for a helper that may not end
    // by itself.
    if (timed_out || *too_large)
        kill(-pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Returns 0 although the helper was killed, so callers must test *too_large before they use
    // the partial output.
    if (*too_large)
        return 0;
    if (timed_out)
        return 1;
    // posix_spawnp reports a program that is missing through exit code 127.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
        return -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}

void put_err(char *err, size_t err_size, const char *msg)
{
    if (err && err_size > 0)
        snprintf(err, err_size, "%s", msg);
}

// A file URL as a local path; false when its host is not this machine.
bool file_url_to_path(const std::string &url, std::string *out)
{
    std::string rest = url.substr(7);
    size_t slash = rest.find('/');
    std::string host = slash == std::string::npos ? rest : rest.substr(0, slash);
    if (!host.empty() && strcasecmp(host.c_str(), "localhost") != 0)
        return false;
    out->clear();
    // A URL with no path leaves out empty and still returns true; the caller rejects the empty
    // result.
    if (slash == std::string::npos)
        return true;
    for (size_t i = slash; i < rest.size(); i++) {
        int hi, lo;
        // "%41" becomes 4 * 16 + 1 = 65, "A". An incomplete or malformed escape is kept as it
        // stands, and "%00" yields a NUL that the caller refuses.
        if (rest[i] == '%' && i + 2 < rest.size() && (hi = text_hex_digit(rest[i + 1])) >= 0 &&
            (lo = text_hex_digit(rest[i + 2])) >= 0) {
            out->push_back((char)(hi * 16 + lo));
            i += 2;
        } else {
            out->push_back(rest[i]);
        }
    }
    // The path stays absolute: "/C:/x" names a folder "C:" under "/" here.
    return true;
}

bool is_separator(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

} // namespace

// Returns malloc memory holding a PNG or a BMP file, or null with *out_len 0 when the header or
// palette does not fit in len.
unsigned char *clip_dib_to_png(const unsigned char *dib, size_t len, size_t *out_len)
{
    size_t dummy;
    if (!out_len)
        out_len = &dummy;
    *out_len = 0;
    if (!dib || len < 40)
        return nullptr;
    uint32_t hsize = rd32(dib);
    if (hsize < 40 || hsize > len)
        return nullptr;
    int32_t width = (int32_t)rd32(dib + 4);
    int32_t height = (int32_t)rd32(dib + 8);
    unsigned bpp = rd16(dib + 14);
    uint32_t compression = rd32(dib + 16);
    uint32_t used = rd32(dib + 32);
    // After a 40-byte header, compression 3 puts three 4-byte colour masks before the pixels, 40 +
    // 12 = 52; longer headers already contain them.
    size_t offset = hsize == 40 && compression == 3 ? 52 : hsize;

    // A zero count at these depths means a full palette: 8 bits give 256 entries of 4 bytes, so
    // the pixels start at 40 + 1024 = 1064.
    if (used == 0 && bpp <= 8) {
        offset += ((size_t)1 << bpp) * 4;
        if (len < offset)
            return nullptr;
        return dib_as_bmp(dib, len, offset, out_len);
    }
    if (used > 256)
        return nullptr;
    offset += (size_t)used * 4;
    if (len < offset)
        return nullptr;
    bool convertible = (bpp == 24 || bpp == 32) && (compression == 0 || compression == 3) && width >= 1 &&
                       width <= DIB_MAX_SIDE && height != 0 && height >= -DIB_MAX_SIDE && height <= DIB_MAX_SIDE;
    if (convertible) {
        uint64_t rows = (uint64_t)(height < 0 ? -(int64_t)height : height);
        // Rows are padded to a multiple of 4 bytes: 3 pixels at 24 bits take 9 bytes and a stride
        // of 12.
        uint64_t stride = ((uint64_t)bpp * (uint64_t)width / 8 + 3) & ~(uint64_t)3;
        // len - offset cannot wrap, as len < offset has returned above, and the 64-bit products
        // cannot overflow within DIB_MAX_SIDE.
        convertible = (uint64_t)(len - offset) >= stride * rows &&
                      (3 * (uint64_t)width + 1) * rows <= PNG_MAX_RAW;
        if (convertible)
            return dib_as_png(dib + offset, width, height, bpp, (size_t)stride, out_len);
    }
    return dib_as_bmp(dib, len, offset, out_len);
}

int clip_read_image(unsigned char **out_bytes, size_t *out_len, char *err, size_t err_size)
{
    // Both outputs are cleared first, so a failure leaves null and 0 behind.
    if (out_bytes)
        *out_bytes = nullptr;
    if (out_len)
        *out_len = 0;
    if (!out_bytes || !out_len) {
        put_err(err, err_size, "could not open the clipboard");
        return -1;
    }
    const char *wl = getenv("WAYLAND_DISPLAY");
    const char *x = getenv("DISPLAY");
    const char *wl_png[] = {"wl-paste", "--no-newline", "--type", "image/png", nullptr};
    const char *wl_bmp[] = {"wl-paste", "--no-newline", "--type", "image/bmp", nullptr};
    const char *x_png[] = {"xclip", "-selection", "clipboard", "-o", "-t", "image/png", nullptr};
    const char *x_bmp[] = {"xclip", "-selection", "clipboard", "-o", "-t", "image/bmp", nullptr};
    const char *const *png_cmd, *const *bmp_cmd;
    // Wayland wins when both variables are set.
    if (wl && *wl) {
        png_cmd = wl_png;
        bmp_cmd = wl_bmp;
    } else if (x && *x) {
        png_cmd = x_png;
        bmp_cmd = x_bmp;
    } else {
        put_err(err, err_size, "could not open the clipboard");
        return -1;
    }

    std::string data;
    bool too_large = false;
    int rc = run_helper(png_cmd, &data, &too_large);
    // The BMP request would use the same program, so one that cannot run ends the attempt here; a
    // mere failure or empty output falls through to BMP.
    if (rc < 0) {
        put_err(err, err_size, "could not open the clipboard");
        return -1;
    }
    if (too_large) {
        put_err(err, err_size, "clipboard image is too large");
        return -1;
    }
    if (rc == 0 && !data.empty()) {
        // The string frees its own buffer on return, so the caller gets a malloc copy, the same
        // kind of memory as on the BMP path.
        unsigned char *copy = static_cast<unsigned char *>(malloc(data.size()));
        if (!copy) {
            put_err(err, err_size, "clipboard image is too large");
            return -1;
        }
        memcpy(copy, data.data(), data.size());
        *out_bytes = copy;
        *out_len = data.size();
        return 0;
    }
    rc = run_helper(bmp_cmd, &data, &too_large);
    if (too_large) {
        put_err(err, err_size, "clipboard image is too large");
        return -1;
    }
    if (rc != 0 || data.empty()) {
        put_err(err, err_size, "no image on the clipboard");
        return -1;
    }
    // A BMP file: its 14-byte file header goes, the bitmap stays.
    const unsigned char *d = reinterpret_cast<const unsigned char *>(data.data());
    unsigned char *img = nullptr;
    if (data.size() > 14 && d[0] == 'B' && d[1] == 'M')
        img = clip_dib_to_png(d + 14, data.size() - 14, out_len);
    if (!img) {
        put_err(err, err_size, "clipboard bitmap is malformed");
        return -1;
    }
    *out_bytes = img;
    return 0;
}

// Splits at unquoted white space and returns the count, or -1 if any entry is unusable; rows
// written before the failure stay in out. The text a 'b c' gives 2 paths, "a" and "b c".
int clip_split_paths(const char *text, size_t len, char (*out)[1024], int n)
{
    if (!text || !out || n < 0)
        return -1;
    int count = 0;
    size_t i = 0;
    std::string path, decoded;
    for (;;) {
        while (i < len && is_separator(text[i]))
            i++;
        if (i >= len)
            break;
        path.clear();
        char quote = 0;
        for (; i < len && (quote || !is_separator(text[i])); i++) {
            char c = text[i];
            // A NUL inside a path would silently shorten it for anyone reading the row as a C
            // string.
            if (c == '\0')
                return -1;
            // Inside quotes, separators and the other quote character are ordinary text. Quotes
            // may also open mid-word, so a'b c'd gives "ab cd"; a backslash escapes nothing.
            if (quote) {
                if (c == quote)
                    quote = 0;
                else
                    path.push_back(c);
            } else if (c == '\'' || c == '"') {
                quote = c;
            } else {
                path.push_back(c);
            }
            // Leaves room for the terminator in a 1024-byte row. Decoding a URL only shortens the
            // path, so the limit still holds at the memcpy.
            if (path.size() > 1023)
                return -1;
        }
        // An unclosed quote or an empty pair of quotes rejects the whole text.
        if (quote || path.empty())
            return -1;
        if (path.compare(0, 7, "file://") == 0) {
            if (!file_url_to_path(path, &decoded) || decoded.empty() ||
                decoded.find('\0') != std::string::npos)
                return -1;
            path = decoded;
        }
        if (count >= n)
            return -1;
        memcpy(out[count], path.c_str(), path.size() + 1);
        count++;
    }
    // Text that is empty or only separators gives -1, never 0.
    return count > 0 ? count : -1;
}
