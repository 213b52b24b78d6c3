#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace libzel::sim {

// The ziggurat of Marsaglia and Tsang for the normal density: the half
// exp(-x^2 / 2) on x >= 0 covered by kLayers layers of equal area, each a
// rectangle from x = 0 to its right edge, stacked from the base up. The base
// (layer 0) is the rectangle under the density's value at kTail together
// with the tail beyond kTail, counted as a rectangle of the same height; the
// top layer reaches the density's peak. A point drawn across a layer that
// lies left of the right edge of the layer above lies under the density.
struct Ziggurat {
    static constexpr std::size_t kLayers = 128;
    static constexpr double kTail = 3.442619855899;
    static constexpr double kArea = 9.91256303526217e-3;

    // Right edge of each layer over 2^24: a 24-bit draw times it is a point
    // across the layer.
    std::array<float, kLayers> step{};
    // The 24-bit draws whose point lies left of the layer above's right
    // edge, and so wholly under the density, are those below this.
    std::array<std::uint32_t, kLayers> inner{};
    // The density at each layer's right edge (0 for the base), and 1 at
    // the top's left.
    std::array<float, kLayers + 1> height{};

    // The table, worked out once (inline: a draw asks for it each time).
    static const Ziggurat& layers() {
        static const Ziggurat table = workedOut();
        return table;
    }

private:
    static Ziggurat workedOut();
};

}  // namespace libzel::sim
