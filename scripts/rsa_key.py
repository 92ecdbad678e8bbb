"""Primes and RSA key pairs for the scripts that make keys (the demo data and
the test fixtures), from a random source the caller seeds: the same seed gives
the same numbers on every run.

Imported by scripts/generate_demo_data.py and by the fixture scripts under
tests/fixtures/, which put this folder on sys.path.
"""
import math

SMALL_PRIMES = (2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37)


def is_probable_prime(n, rng, rounds):
    """Miller-Rabin with `rounds` random bases drawn from `rng`."""
    if n < 2:
        return False
    for p in SMALL_PRIMES:
        if n % p == 0:
            return n == p
    d, s = n - 1, 0
    while d % 2 == 0:
        d //= 2
        s += 1
    for _ in range(rounds):
        x = pow(rng.randrange(2, n - 1), d, n)
        if x in (1, n - 1):
            continue
        for _ in range(s - 1):
            x = pow(x, 2, n)
            if x == n - 1:
                break
        else:
            return False
    return True


def random_prime(bits, rng, rounds, exponent):
    """A prime of exactly `bits` bits whose top two bits are set (so that the
    product of two has exactly 2 * bits bits) and for which `exponent` is a
    valid public exponent (prime to p - 1)."""
    while True:
        candidate = rng.getrandbits(bits) | (0b11 << (bits - 2)) | 1
        if math.gcd(candidate - 1, exponent) == 1 and is_probable_prime(candidate, rng, rounds):
            return candidate


def distinct_primes(bits, rng, rounds, exponent):
    """Two different primes of random_prime, the second drawn again while it
    equals the first."""
    p = random_prime(bits, rng, rounds, exponent)
    q = random_prime(bits, rng, rounds, exponent)
    while q == p:
        q = random_prime(bits, rng, rounds, exponent)
    return p, q
