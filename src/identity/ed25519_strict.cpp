#include "identity/ed25519_strict.h"

#include <memory>
#include <optional>

#include <openssl/bn.h>

namespace mirovex::ed25519 {
namespace {

struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
struct CtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn bn() {
    Bn b(BN_new());
    if (!b) throw std::bad_alloc();
    return b;
}

Bn bn_word(BN_ULONG w) {
    Bn b = bn();
    if (!BN_set_word(b.get(), w)) throw std::bad_alloc();
    return b;
}

// Arithmetic modulo p = 2^255 - 19 on the twisted Edwards curve
// -x^2 + y^2 = 1 + d x^2 y^2, in affine coordinates. Speed does not matter
// here: a handful of checks per signed offer or answer.
class Field {
public:
    Field() : ctx_(BN_CTX_new()), p_(bn()), d_(bn()) {
        if (!ctx_) throw std::bad_alloc();
        // p = 2^255 - 19
        Bn nineteen = bn_word(19);
        check(BN_set_bit(p_.get(), 255));
        check(BN_sub(p_.get(), p_.get(), nineteen.get()));
        // d = -121665 / 121666
        Bn num = bn_word(121665), den = bn_word(121666);
        Bn inv = inverse(den.get());
        check(BN_mod_mul(d_.get(), num.get(), inv.get(), p_.get(), ctx()));
        check(BN_mod_sub(d_.get(), p_.get(), d_.get(), p_.get(), ctx()));
    }

    const BIGNUM* p() const { return p_.get(); }

    struct Point {
        Bn x, y;
    };

    // RFC 8032 decoding; none when the encoding is not canonical or not on the curve.
    std::optional<Point> decode(const uint8_t encoded[32]) {
        uint8_t buf[32];
        for (int i = 0; i < 32; ++i) buf[i] = encoded[i];
        bool sign = (buf[31] & 0x80) != 0;
        buf[31] &= 0x7f;
        Point pt{bn(), bn()};
        check(BN_lebin2bn(buf, 32, pt.y.get()) != nullptr);
        if (BN_cmp(pt.y.get(), p()) >= 0) return std::nullopt;

        // x^2 = (y^2 - 1) / (d y^2 + 1); the denominator is never 0 because d is not a square.
        Bn yy = mul(pt.y.get(), pt.y.get());
        Bn one = bn_word(1);
        Bn u = sub(yy.get(), one.get());
        Bn dyy = mul(d_.get(), yy.get());
        Bn v = add(dyy.get(), one.get());
        Bn vinv = inverse(v.get());
        Bn xx = mul(u.get(), vinv.get());
        if (BN_is_zero(xx.get())) {
            if (sign) return std::nullopt;  // x = 0 has no negative form
            BN_zero(pt.x.get());
            return pt;
        }
        int k = BN_kronecker(xx.get(), p(), ctx());
        check(k != -2);
        if (k != 1) return std::nullopt;
        check(BN_mod_sqrt(pt.x.get(), xx.get(), p(), ctx()) != nullptr);
        if ((BN_is_odd(pt.x.get()) != 0) != sign) check(BN_sub(pt.x.get(), p(), pt.x.get()));
        return pt;
    }

    // 2P with the complete doubling formula (denominators never vanish on the curve).
    Point twice(const Point& pt) {
        Bn xx = mul(pt.x.get(), pt.x.get());
        Bn yy = mul(pt.y.get(), pt.y.get());
        Bn xy = mul(pt.x.get(), pt.y.get());
        Bn two = bn_word(2);
        Bn num_x = add(xy.get(), xy.get());
        Bn den_x = sub(yy.get(), xx.get());
        Bn num_y = add(yy.get(), xx.get());
        Bn t = add(two.get(), xx.get());
        Bn den_y = sub(t.get(), yy.get());
        Bn ix = inverse(den_x.get());
        Bn iy = inverse(den_y.get());
        return Point{mul(num_x.get(), ix.get()), mul(num_y.get(), iy.get())};
    }

    static bool is_identity(const Point& pt) { return BN_is_zero(pt.x.get()) && BN_is_one(pt.y.get()); }

private:
    static void check(bool ok) {
        if (!ok) throw std::bad_alloc();  // BIGNUM operations fail only on allocation
    }
    BN_CTX* ctx() { return ctx_.get(); }
    Bn mul(const BIGNUM* a, const BIGNUM* b) {
        Bn r = bn();
        check(BN_mod_mul(r.get(), a, b, p(), ctx()));
        return r;
    }
    Bn add(const BIGNUM* a, const BIGNUM* b) {
        Bn r = bn();
        check(BN_mod_add(r.get(), a, b, p(), ctx()));
        return r;
    }
    Bn sub(const BIGNUM* a, const BIGNUM* b) {
        Bn r = bn();
        check(BN_mod_sub(r.get(), a, b, p(), ctx()));
        return r;
    }
    Bn inverse(const BIGNUM* a) {
        Bn r = bn();
        check(BN_mod_inverse(r.get(), a, p(), ctx()) != nullptr);
        return r;
    }

    std::unique_ptr<BN_CTX, CtxFree> ctx_;
    Bn p_, d_;
};

bool small_order(Field& f, const Field::Point& pt) {
    Field::Point q = f.twice(pt);
    q = f.twice(q);
    q = f.twice(q);
    return Field::is_identity(q);
}

// L = 2^252 + 27742317777372353535851937790883648493, little-endian.
constexpr uint8_t kGroupOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                     0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

}  // namespace

bool decodes_to_point(const uint8_t encoded[32]) {
    Field f;
    return f.decode(encoded).has_value();
}

bool is_small_order_point(const uint8_t encoded[32]) {
    Field f;
    auto pt = f.decode(encoded);
    return pt && small_order(f, *pt);
}

bool is_canonical_scalar(const uint8_t scalar[32]) {
    for (int i = 31; i >= 0; --i) {
        if (scalar[i] < kGroupOrder[i]) return true;
        if (scalar[i] > kGroupOrder[i]) return false;
    }
    return false;  // equal to L
}

bool passes_strict_checks(const uint8_t public_key[32], const uint8_t signature[64]) {
    if (!is_canonical_scalar(signature + 32)) return false;
    Field f;
    auto a = f.decode(public_key);
    if (!a || small_order(f, *a)) return false;
    auto r = f.decode(signature);
    if (!r || small_order(f, *r)) return false;
    return true;
}

}  // namespace mirovex::ed25519
