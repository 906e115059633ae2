/*
 * Turns failures into exceptions, and error numbers into short names for the messages that report
 * them. raise builds a Failure from a kind, a message and an optional place and throws it;
 * kindName gives the text of the kind. errnoName stands apart from these: it maps a number to a
 * name and throws nothing, so code that ends the process by itself, such as the controller link's
 * error line, can use it too. Both name functions return string literals, which stay valid for the
 * whole program and must not be freed.
 */
#include "base/failure.h"

#include <cerrno>
#include <utility>

// The switch has no default, so a compiler that warns about unhandled enumerators can point at a
// kind added to ErrorKind but not here.
const char* kindName(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::Io: return "Io";
        case ErrorKind::Fail: return "Fail";
        case ErrorKind::Empty: return "Empty";
        case ErrorKind::SysErr: return "SysErr";
    }
    // Reached only by a value that has no case above, such as one made by a cast; without this
    // line the function would run off its end, which is undefined behaviour.
    return "Unknown";
}

// Both strings are taken by value and moved in, so a temporary costs no copy. what() hands out a
// pointer into message_, so that pointer lasts only as long as the exception object.
Failure::Failure(ErrorKind kind, std::string message, std::string where)
    : kind_(kind), message_(std::move(message)), where_(std::move(where)) {}

// The arguments are complete before anything is thrown, so a caller can pass std::strerror(errno)
// directly. Because the declaration is noreturn, a call can end a branch of a function that
// returns a value.
void raise(ErrorKind kind, std::string message, std::string where) {
    throw Failure(kind, std::move(message), std::move(where));
}

// One case per errno value of this system. Where two names share a value
// (EAGAIN/EWOULDBLOCK, EDEADLK/EDEADLOCK, EOPNOTSUPP/ENOTSUP) the first one
// is shown.
const char* errnoName(int errnum) {
    // Each label sits in its own #ifdef, because the set of errno macros differs between systems
    // and a missing name would not compile. The number is a parameter rather than read from errno,
    // so calls made in between, such as strerror, cannot change the result. On Linux, for example,
    // 104 is ECONNRESET and gives "connreset".
    switch (errnum) {
#ifdef EPERM
        case EPERM: return "perm";
#endif
#ifdef ENOENT
        case ENOENT: return "noent";
#endif
#ifdef ESRCH
        case ESRCH: return "srch";
#endif
#ifdef EINTR
        // The send and receive functions of the controller link handle this one themselves, by
        // repeating the call or reporting NothingYet, so it does not reach their error line.
        case EINTR: return "intr";
#endif
#ifdef EIO
        case EIO: return "io";
#endif
#ifdef ENXIO
        case ENXIO: return "nxio";
#endif
#ifdef E2BIG
        case E2BIG: return "2big";
#endif
#ifdef ENOEXEC
        case ENOEXEC: return "noexec";
#endif
#ifdef EBADF
        case EBADF: return "badf";
#endif
#ifdef ECHILD
        case ECHILD: return "child";
#endif
#ifdef EAGAIN
        // EWOULDBLOCK has the same value on Linux and comes out under this name too; a second
        // label with that value would be a duplicate case and fail to compile.
        case EAGAIN: return "again";
#endif
#ifdef ENOMEM
        case ENOMEM: return "nomem";
#endif
#ifdef EACCES
        case EACCES: return "acces";
#endif
#ifdef EFAULT
        case EFAULT: return "fault";
#endif
#ifdef ENOTBLK
        case ENOTBLK: return "notblk";
#endif
#ifdef EBUSY
        case EBUSY: return "busy";
#endif
#ifdef EEXIST
        case EEXIST: return "exist";
#endif
#ifdef EXDEV
        case EXDEV: return "xdev";
#endif
#ifdef ENODEV
        case ENODEV: return "nodev";
#endif
#ifdef ENOTDIR
        case ENOTDIR: return "notdir";
#endif
#ifdef EISDIR
        case EISDIR: return "isdir";
#endif
#ifdef EINVAL
        // openListener also throws this value itself, for an address that is not numeric IPv4, so
        // the name can appear without a failed system call.
        case EINVAL: return "inval";
#endif
#ifdef ENFILE
        case ENFILE: return "nfile";
#endif
#ifdef EMFILE
        case EMFILE: return "mfile";
#endif
#ifdef ENOTTY
        case ENOTTY: return "notty";
#endif
#ifdef ETXTBSY
        case ETXTBSY: return "txtbsy";
#endif
#ifdef EFBIG
        case EFBIG: return "fbig";
#endif
#ifdef ENOSPC
        case ENOSPC: return "nospc";
#endif
#ifdef ESPIPE
        case ESPIPE: return "spipe";
#endif
#ifdef EROFS
        case EROFS: return "rofs";
#endif
#ifdef EMLINK
        case EMLINK: return "mlink";
#endif
#ifdef EPIPE
        // The controller link sends with MSG_NOSIGNAL, so writing to a connection the peer has
        // closed gives this error instead of a SIGPIPE.
        case EPIPE: return "pipe";
#endif
#ifdef EDOM
        case EDOM: return "dom";
#endif
#ifdef ERANGE
        case ERANGE: return "range";
#endif
#ifdef EDEADLOCK
        case EDEADLOCK: return "deadlock";
#endif
#ifdef ENAMETOOLONG
        case ENAMETOOLONG: return "nametoolong";
#endif
#ifdef ENOLCK
        case ENOLCK: return "nolck";
#endif
#ifdef ENOSYS
        case ENOSYS: return "nosys";
#endif
#ifdef ENOTEMPTY
        case ENOTEMPTY: return "notempty";
#endif
#ifdef ELOOP
        case ELOOP: return "loop";
#endif
#ifdef ENOMSG
        case ENOMSG: return "nomsg";
#endif
#ifdef EIDRM
        case EIDRM: return "idrm";
#endif
#ifdef ECHRNG
        case ECHRNG: return "chrng";
#endif
#ifdef EL2NSYNC
        case EL2NSYNC: return "l2nsync";
#endif
#ifdef EL3HLT
        case EL3HLT: return "l3hlt";
#endif
#ifdef EL3RST
        case EL3RST: return "l3rst";
#endif
#ifdef ELNRNG
        case ELNRNG: return "lnrng";
#endif
#ifdef EUNATCH
        case EUNATCH: return "unatch";
#endif
#ifdef ENOCSI
        case ENOCSI: return "nocsi";
#endif
#ifdef EL2HLT
        case EL2HLT: return "l2hlt";
#endif
#ifdef EBADE
        case EBADE: return "bade";
#endif
#ifdef EBADR
        case EBADR: return "badr";
#endif
#ifdef EXFULL
        case EXFULL: return "xfull";
#endif
#ifdef ENOANO
        case ENOANO: return "noano";
#endif
#ifdef EBADRQC
        case EBADRQC: return "badrqc";
#endif
#ifdef EBADSLT
        case EBADSLT: return "badslt";
#endif
#ifdef EBFONT
        case EBFONT: return "bfont";
#endif
#ifdef ENOSTR
        case ENOSTR: return "nostr";
#endif
#ifdef ENODATA
        case ENODATA: return "nodata";
#endif
#ifdef ETIME
        case ETIME: return "time";
#endif
#ifdef ENOSR
        case ENOSR: return "nosr";
#endif
#ifdef ENONET
        case ENONET: return "nonet";
#endif
#ifdef ENOPKG
        case ENOPKG: return "nopkg";
#endif
#ifdef EREMOTE
        case EREMOTE: return "remote";
#endif
#ifdef ENOLINK
        case ENOLINK: return "nolink";
#endif
#ifdef EADV
        case EADV: return "adv";
#endif
#ifdef ESRMNT
        case ESRMNT: return "srmnt";
#endif
#ifdef ECOMM
        case ECOMM: return "comm";
#endif
#ifdef EPROTO
        case EPROTO: return "proto";
#endif
#ifdef EMULTIHOP
        case EMULTIHOP: return "multihop";
#endif
#ifdef EDOTDOT
        case EDOTDOT: return "dotdot";
#endif
#ifdef EBADMSG
        case EBADMSG: return "badmsg";
#endif
#ifdef EOVERFLOW
        case EOVERFLOW: return "overflow";
#endif
#ifdef ENOTUNIQ
        case ENOTUNIQ: return "notuniq";
#endif
#ifdef EBADFD
        case EBADFD: return "badfd";
#endif
#ifdef EREMCHG
        case EREMCHG: return "remchg";
#endif
#ifdef ELIBACC
        case ELIBACC: return "libacc";
#endif
#ifdef ELIBBAD
        case ELIBBAD: return "libbad";
#endif
#ifdef ELIBSCN
        case ELIBSCN: return "libscn";
#endif
#ifdef ELIBMAX
        case ELIBMAX: return "libmax";
#endif
#ifdef ELIBEXEC
        case ELIBEXEC: return "libexec";
#endif
#ifdef EILSEQ
        case EILSEQ: return "ilseq";
#endif
#ifdef ERESTART
        case ERESTART: return "restart";
#endif
#ifdef ESTRPIPE
        case ESTRPIPE: return "strpipe";
#endif
#ifdef EUSERS
        case EUSERS: return "users";
#endif
#ifdef ENOTSOCK
        case ENOTSOCK: return "notsock";
#endif
#ifdef EDESTADDRREQ
        case EDESTADDRREQ: return "destaddrreq";
#endif
#ifdef EMSGSIZE
        case EMSGSIZE: return "msgsize";
#endif
#ifdef EPROTOTYPE
        case EPROTOTYPE: return "prototype";
#endif
#ifdef ENOPROTOOPT
        case ENOPROTOOPT: return "noprotoopt";
#endif
#ifdef EPROTONOSUPPORT
        case EPROTONOSUPPORT: return "protonosupport";
#endif
#ifdef ESOCKTNOSUPPORT
        case ESOCKTNOSUPPORT: return "socktnosupport";
#endif
#ifdef ENOTSUP
        // EOPNOTSUPP has this same value on Linux, so both give "notsup" there.
        case ENOTSUP: return "notsup";
#endif
#ifdef EPFNOSUPPORT
        case EPFNOSUPPORT: return "pfnosupport";
#endif
#ifdef EAFNOSUPPORT
        case EAFNOSUPPORT: return "afnosupport";
#endif
#ifdef EADDRINUSE
        case EADDRINUSE: return "addrinuse";
#endif
#ifdef EADDRNOTAVAIL
        case EADDRNOTAVAIL: return "addrnotavail";
#endif
#ifdef ENETDOWN
        case ENETDOWN: return "netdown";
#endif
#ifdef ENETUNREACH
        case ENETUNREACH: return "netunreach";
#endif
#ifdef ENETRESET
        case ENETRESET: return "netreset";
#endif
#ifdef ECONNABORTED
        case ECONNABORTED: return "connaborted";
#endif
#ifdef ECONNRESET
        case ECONNRESET: return "connreset";
#endif
#ifdef ENOBUFS
        case ENOBUFS: return "nobufs";
#endif
#ifdef EISCONN
        case EISCONN: return "isconn";
#endif
#ifdef ENOTCONN
        case ENOTCONN: return "notconn";
#endif
#ifdef ESHUTDOWN
        case ESHUTDOWN: return "shutdown";
#endif
#ifdef ETOOMANYREFS
        case ETOOMANYREFS: return "toomanyrefs";
#endif
#ifdef ETIMEDOUT
        // This comes from TCP giving up on the peer. A receive or send time-out set on the socket
        // shows up as EAGAIN instead.
        case ETIMEDOUT: return "timedout";
#endif
#ifdef ECONNREFUSED
        case ECONNREFUSED: return "connrefused";
#endif
#ifdef EHOSTDOWN
        case EHOSTDOWN: return "hostdown";
#endif
#ifdef EHOSTUNREACH
        case EHOSTUNREACH: return "hostunreach";
#endif
#ifdef EALREADY
        case EALREADY: return "already";
#endif
#ifdef EINPROGRESS
        case EINPROGRESS: return "inprogress";
#endif
#ifdef ESTALE
        case ESTALE: return "stale";
#endif
#ifdef EUCLEAN
        case EUCLEAN: return "uclean";
#endif
#ifdef ENOTNAM
        case ENOTNAM: return "notnam";
#endif
#ifdef ENAVAIL
        case ENAVAIL: return "navail";
#endif
#ifdef EISNAM
        case EISNAM: return "isnam";
#endif
#ifdef EREMOTEIO
        case EREMOTEIO: return "remoteio";
#endif
#ifdef EDQUOT
        case EDQUOT: return "dquot";
#endif
#ifdef ENOMEDIUM
        case ENOMEDIUM: return "nomedium";
#endif
#ifdef EMEDIUMTYPE
        case EMEDIUMTYPE: return "mediumtype";
#endif
#ifdef ECANCELED
        case ECANCELED: return "canceled";
#endif
#ifdef ENOKEY
        case ENOKEY: return "nokey";
#endif
#ifdef EKEYEXPIRED
        case EKEYEXPIRED: return "keyexpired";
#endif
#ifdef EKEYREVOKED
        case EKEYREVOKED: return "keyrevoked";
#endif
#ifdef EKEYREJECTED
        case EKEYREJECTED: return "keyrejected";
#endif
#ifdef EOWNERDEAD
        case EOWNERDEAD: return "ownerdead";
#endif
#ifdef ENOTRECOVERABLE
        case ENOTRECOVERABLE: return "notrecoverable";
#endif
#ifdef ERFKILL
        case ERFKILL: return "rfkill";
#endif
        // Zero and other values with no label end here, so the result is never null and can be
        // appended to a std::string, as errorLine does.
        default: return "<UNKNOWN>";
    }
}
