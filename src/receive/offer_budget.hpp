#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace skiffline {

// What offers being read may hold: files kept so far and body bytes read so far. The bytes
// bound the texts the files keep, the files the rows they take.
struct OfferAllowance {
  std::size_t files = 0;
  std::uint64_t bytes = 0;
  friend bool operator==(const OfferAllowance&, const OfferAllowance&) = default;
};

// What all the offers being read hold together, and those from each address. An offer is
// decoded as it arrives and opens no session until its body is complete, so nothing else
// stops a peer from sending the most of many offers at once and holding all of them. Core
// thread only.
class OfferBudget {
 public:
  struct Limits {
    OfferAllowance perAddress;
    OfferAllowance all;
  };

  // What one offer is charged. It gives its charge back when it ends; one that held much
  // makes the allocator give its memory back too.
  class Hold {
   public:
    Hold(Hold&& other) noexcept;
    Hold& operator=(Hold&&) = delete;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold();

    // The offer now holds this much (files can fall: a repeated list starts over). False when
    // its address or all offers together now hold more than allowed; the charge stays made
    // until the offer ends.
    [[nodiscard]] bool charge(std::size_t files, std::uint64_t bytes);

   private:
    friend class OfferBudget;
    Hold(OfferBudget& budget, std::string address);

    OfferBudget* _budget;
    std::string _address;
    OfferAllowance _charged{};
    std::uint64_t _mostBytes = 0;
  };

  explicit OfferBudget(Limits limits) : _limits(limits) {}
  OfferBudget(const OfferBudget&) = delete;
  OfferBudget& operator=(const OfferBudget&) = delete;

  // Begins the charge of an offer from `address`.
  Hold hold(std::string address) { return Hold(*this, std::move(address)); }

  // What is held now, by all offers and by those of `address`.
  [[nodiscard]] OfferAllowance held() const { return _all; }
  [[nodiscard]] OfferAllowance heldBy(const std::string& address) const;
  // Addresses with an offer being read.
  [[nodiscard]] std::size_t addresses() const { return _byAddress.size(); }

 private:
  struct Held {
    OfferAllowance allowance;
    std::size_t offers = 0;
  };
  void change(Held& held, const OfferAllowance& from, const OfferAllowance& to);
  void release(const std::string& address, const OfferAllowance& charged);
  [[nodiscard]] static bool within(const OfferAllowance& held, const OfferAllowance& limit) {
    return held.files <= limit.files && held.bytes <= limit.bytes;
  }

  Limits _limits;
  OfferAllowance _all{};
  // An ordered map: its keys are few (one per address with a connection) and its worst case
  // does not depend on them.
  std::map<std::string, Held, std::less<>> _byAddress;
};

}  // namespace skiffline
