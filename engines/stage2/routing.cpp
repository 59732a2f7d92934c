// Hybrid genetic search for the routing core (see routing.h).
#include "engines/stage2/routing.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <memory>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>

namespace velotrasan::stage2_engine {

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kEpsilon = 1e-7;

// Search parameters (population sizes and rates of the hybrid genetic search).
constexpr std::size_t kMu = 25;             // minimum subpopulation size
constexpr std::size_t kLambda = 40;         // generation size
constexpr std::size_t kElite = 4;           // individuals kept by cost alone
constexpr std::size_t kClose = 5;           // neighbours of the diversity measure
constexpr std::size_t kGranular = 20;       // nearest visits tried per visit
constexpr std::size_t kSwapStarNeighbours = 6;  // nearest visits that make two tours SWAP* partners
constexpr double kInitialShare = 0.15;      // most of the time limit the initial population may take
constexpr std::int64_t kStagnation = 20000; // generations without improvement before the population restarts
constexpr std::int64_t kConvergenceGenerations = 10000;  // fewest generations before the convergence rule applies
constexpr std::int64_t kConvergenceCheck = 500;          // generations between checks of the rule
constexpr double kTargetFeasible = 0.2;     // share of feasible local optima aimed at
constexpr int kPenaltyPeriod = 100;         // generations between penalty updates
constexpr double kSplitLoadFactor = 1.5;    // longest tour load the split considers
constexpr double kPollSeconds = 0.05;       // stop query polling interval
constexpr int kTickStride = 16;             // local-search steps between clock reads

#ifdef VELOTRASAN_STAGE2_CHECK_MOVES
#define CHECKED_MOVE(name) debug_move_ = name
#else
#define CHECKED_MOVE(name) (void)0
#endif

// The deadline, the iteration counters and the stop query.
class Budget {
 public:
  Budget(double limit_seconds, std::function<bool()> stop, bool cpu_time)
      : cpu_time_(cpu_time), start_(Clock::now()), cpu_start_(thread_cpu_seconds()), limit_(limit_seconds),
        stop_(std::move(stop)) {}

  // Seconds since the start: wall-clock, or this thread's CPU time.
  double elapsed() const {
    if (cpu_time_) return thread_cpu_seconds() - cpu_start_;
    return std::chrono::duration<double>(Clock::now() - start_).count();
  }

  // True once the time is up or a stop was requested; cheap to call often.
  bool expired() {
    if (done_) return true;
    if (limit_ > 0 && elapsed() >= limit_) done_ = true;
    const double now = std::chrono::duration<double>(Clock::now() - start_).count();
    if (!done_ && stop_ && now - last_poll_ >= kPollSeconds) {
      last_poll_ = now;
      if (stop_()) done_ = stopped_ = true;
    }
    return done_;
  }
  // expired() for the innermost loops: reads the clocks only every
  // kTickStride calls (a CPU-time clock read is a system call).
  bool expired_soon() {
    if (done_) return true;
    if (++ticks_ < kTickStride) return false;
    ticks_ = 0;
    return expired();
  }
  bool stopped() const { return stopped_; }

  static double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
  }

 private:
  bool cpu_time_;
  Clock::time_point start_;
  double cpu_start_;
  double limit_;
  std::function<bool()> stop_;
  double last_poll_ = 0.0;
  int ticks_ = 0;
  bool done_ = false;
  bool stopped_ = false;
};

// Read-only view of the problem with the derived data the search uses.
struct Data {
  const RoutingProblem& p;
  int n;
  int stride;                     // locations per matrix row
  const double* dist;             // p.distances
  const std::int64_t* demand;     // p.demand
  std::vector<int> loc;           // node -> location
  std::vector<int> group_index;   // node -> dense group number, -1: none
  std::vector<std::vector<int>> members;     // visits of each group
  std::vector<std::vector<int>> at_location;     // visits at each location
  std::vector<std::vector<int>> near_locations;  // nearest other locations holding visits
  std::vector<std::vector<int>> neighbours;      // granular neighbourhood of each visit
  double penalty_start = 1.0;
  double penalty_max = 100000.0;
  // The fixed cost the search works with: the problem's, or, when that lies
  // above every possible difference of distance between two solutions, the
  // smallest value that still does (the same order of all solutions, and
  // costs that keep their distance digits).
  double fixed_cost = 0.0;

  Data(const RoutingProblem& problem, Budget& budget)
      : p(problem), n(static_cast<int>(problem.visits)),
        stride(static_cast<int>(problem.locations ? problem.locations : problem.visits + 1)),
        dist(problem.distances.data()), demand(problem.demand.data()) {
    loc.resize(n + 1);
    for (int i = 0; i <= n; ++i) loc[i] = p.location.empty() ? i : p.location[i];
    group_index.assign(n + 1, -1);
    std::vector<std::pair<std::int64_t, int>> by_group;
    for (int i = 1; i <= n; ++i) {
      if (p.group[i] >= 0) by_group.emplace_back(p.group[i], i);
    }
    std::sort(by_group.begin(), by_group.end());
    for (std::size_t a = 0; a < by_group.size();) {
      std::size_t b = a;
      while (b < by_group.size() && by_group[b].first == by_group[a].first) ++b;
      if (b - a > 1) {
        members.emplace_back();
        for (std::size_t i = a; i < b; ++i) {
          group_index[by_group[i].second] = static_cast<int>(members.size() - 1);
          members.back().push_back(by_group[i].second);
        }
      }
      a = b;
    }
    // Locations that hold visits, and the nearest of them for each.
    at_location.assign(stride, {});
    for (int i = 1; i <= n; ++i) at_location[loc[i]].push_back(i);
    std::vector<int> used;
    for (int l = 1; l < stride; ++l) {
      if (!at_location[l].empty()) used.push_back(l);
    }
    near_locations.assign(stride, {});
    const std::size_t keep = std::min<std::size_t>(kGranular, used.size() > 1 ? used.size() - 1 : 0);
    std::vector<std::pair<double, int>> order;
    for (int l : used) {
      if (budget.expired() && budget.stopped()) break;  // stopped: the search will not start
      order.clear();
      for (int m : used) {
        if (m != l) order.emplace_back(std::min(ld(l, m), ld(m, l)), m);
      }
      const std::size_t k = std::min(keep, order.size());
      std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k), order.end());
      for (std::size_t t = 0; t < k; ++t) near_locations[l].push_back(order[t].second);
    }
    // A visit's granular neighbours: the other visits at its own location
    // (other groups), then visits at the nearest locations: two from each of
    // the nearer half, one from the rest, chosen by the visit's rank at its
    // location so that the visits of one store see different visits of the
    // next (one visit per location: the nearest kGranular visits).
    neighbours.assign(n + 1, {});
    std::vector<int> rank(n + 1, 0);
    for (int l : used) {
      for (std::size_t q = 0; q < at_location[l].size(); ++q) rank[at_location[l][q]] = static_cast<int>(q);
    }
    for (int i = 1; i <= n; ++i) {
      auto& list = neighbours[i];
      for (int j : at_location[loc[i]]) {
        if (j != i && !sibling(i, j) && list.size() < kGranular) list.push_back(j);
      }
      const auto& near = near_locations[loc[i]];
      for (std::size_t r = 0; r < near.size(); ++r) {
        const auto& there = at_location[near[r]];
        const std::size_t take = std::min<std::size_t>(there.size(), r < kGranular / 2 ? 2 : 1);
        for (std::size_t t = 0; t < take; ++t) {
          const int j = there[(static_cast<std::size_t>(rank[i]) + r + t) % there.size()];
          if (!sibling(i, j)) list.push_back(j);
        }
      }
    }
    embed();
    double max_distance = 0.0;
    std::int64_t max_demand = 1;
    for (double v : p.distances) max_distance = std::max(max_distance, v);
    for (int i = 1; i <= n; ++i) max_demand = std::max(max_demand, p.demand[i]);
    // A solution has n + tours <= 2n arcs, so no two differ by more than
    // 2n x the longest arc in distance.
    const double lexicographic = 2.0 * n * max_distance + 1.0;
    fixed_cost = std::min(p.fixed_cost, lexicographic);
    const double capacity = static_cast<double>(p.capacity);
    penalty_start = std::max(std::clamp(max_distance / static_cast<double>(max_demand), 0.1, 1000.0),
                             fixed_cost / capacity);
    // Above fixed cost + a return trip, one unit of overload costs more than
    // the tour that would carry it.
    penalty_max = std::max(100000.0, 10.0 * (fixed_cost + 2.0 * max_distance));
  }

  // Distance between locations.
  double ld(int a, int b) const {
    return dist[static_cast<std::size_t>(a) * static_cast<std::size_t>(stride) + static_cast<std::size_t>(b)];
  }
  double d(int i, int j) const {
    return dist[static_cast<std::size_t>(loc[i]) * static_cast<std::size_t>(stride) + static_cast<std::size_t>(loc[j])];
  }
  bool sibling(int i, int j) const { return group_index[i] >= 0 && group_index[i] == group_index[j]; }
  // The visits of v's group, v included (empty when v has no group or is alone in it).
  const std::vector<int>& group_of(int v) const {
    static const std::vector<int> none;
    return group_index[v] >= 0 ? members[group_index[v]] : none;
  }

  // Plane coordinates of the nodes, so that distances in the plane follow
  // the symmetrised matrix (FastMap: each axis runs through two far-apart
  // pivot nodes, a node's coordinate is its projection on that line; the
  // second axis works on what the first leaves unexplained). Linear in the
  // node count and deterministic; exact for plane distances, an
  // approximation for road distances, which is enough: the coordinates only
  // order tours around the centre.
  std::vector<double> x, y;

 private:
  double symmetric(int i, int j) const { return 0.5 * (d(i, j) + d(j, i)); }

  void embed() {
    const int m = n + 1;
    x.assign(m, 0.0);
    y.assign(m, 0.0);
    // Squared distance left for the second axis.
    auto residual = [&](int i, int j) {
      const double s = symmetric(i, j);
      return std::max(0.0, s * s - (x[i] - x[j]) * (x[i] - x[j]));
    };
    auto axis = [&](auto&& squared, std::vector<double>& out) {
      auto farthest = [&](int from) {
        int best = from;
        double best_value = 0.0;
        for (int i = 0; i < m; ++i) {
          const double value = squared(from, i);
          if (value > best_value) {
            best_value = value;
            best = i;
          }
        }
        return best;
      };
      const int b = farthest(0);
      const int a = farthest(b);
      const double ab = squared(a, b);
      if (ab <= 0) return;  // nothing left to explain
      const double length = std::sqrt(ab);
      for (int i = 0; i < m; ++i) out[i] = (squared(a, i) + ab - squared(b, i)) / (2 * length);
    };
    axis([&](int i, int j) { return symmetric(i, j) * symmetric(i, j); }, x);
    axis(residual, y);
  }
};

// One solution: its giant tour, its tours and its evaluation.
struct Individual {
  std::vector<int> giant;
  std::vector<std::vector<int>> tours;
  std::vector<int> succ, pred;
  double distance = 0.0;
  double excess = 0.0;  // capacity excess summed over the tours
  int tour_count = 0;
  double cost = 0.0;    // penalised cost
  bool feasible = false;
  double biased_fitness = 0.0;
  std::vector<std::pair<double, Individual*>> proximity;  // ascending distance to others

  void evaluate(const Data& data, double penalty) {
    const int n = data.n;
    succ.assign(n + 1, 0);
    pred.assign(n + 1, 0);
    giant.clear();
    distance = excess = 0.0;
    tour_count = 0;
    for (const auto& tour : tours) {
      if (tour.empty()) continue;
      ++tour_count;
      std::int64_t load = 0;
      int prev = 0;
      for (int v : tour) {
        distance += data.d(prev, v);
        load += data.p.demand[v];
        pred[v] = prev;
        if (prev) succ[prev] = v;
        prev = v;
        giant.push_back(v);
      }
      succ[prev] = 0;
      distance += data.d(prev, 0);
      excess += static_cast<double>(std::max<std::int64_t>(0, load - data.p.capacity));
    }
    feasible = excess == 0.0;
    reprice(data, penalty);
  }

  void reprice(const Data& data, double penalty) {
    cost = distance + data.fixed_cost * tour_count + penalty * excess;
  }

  // Broken-pairs distance, in [0, 1].
  double distance_to(const Individual& other, int n) const {
    int differ = 0;
    for (int v = 1; v <= n; ++v) {
      if (succ[v] != other.succ[v] && succ[v] != other.pred[v]) ++differ;
      if (pred[v] == 0 && other.pred[v] != 0 && other.succ[v] != 0) ++differ;
    }
    return n ? static_cast<double>(differ) / n : 0.0;
  }

  double average_close(std::size_t count) const {
    const std::size_t k = std::min(count, proximity.size());
    if (k == 0) return 0.0;
    double sum = 0.0;
    for (std::size_t i = 0; i < k; ++i) sum += proximity[i].first;
    return sum / static_cast<double>(k);
  }
};

// Optimal split of the giant tour into tours (unbounded fleet), loads up to
// kSplitLoadFactor x capacity with the excess penalised; a tour never holds
// two visits of a group.
void split(const Data& data, Individual& ind, double penalty) {
  const int n = data.n;
  const auto& g = ind.giant;
  std::vector<double> potential(n + 1, kInfinity);
  std::vector<int> from(n + 1, 0);
  std::vector<int> seen_group_stamp;
  potential[0] = 0.0;
  const double load_cap = kSplitLoadFactor * static_cast<double>(data.p.capacity);
  std::vector<int> stamp(n + 1, -1);  // by visit: segment start that saw a visit of its group
  for (int i = 0; i < n; ++i) {
    if (potential[i] == kInfinity) continue;
    std::int64_t load = 0;
    double dist = 0.0;
    int prev = 0;
    for (int j = i + 1; j <= n; ++j) {
      const int v = g[j - 1];
      bool clash = false;
      for (int s : data.group_of(v)) {
        if (s != v && stamp[s] == i) clash = true;
      }
      if (clash) break;
      stamp[v] = i;
      load += data.p.demand[v];
      if (j > i + 1 && static_cast<double>(load) > load_cap) break;
      dist += data.d(prev, v);
      const double cost = potential[i] + dist + data.d(v, 0) + data.fixed_cost +
                          penalty * static_cast<double>(std::max<std::int64_t>(0, load - data.p.capacity));
      if (cost < potential[j]) {
        potential[j] = cost;
        from[j] = i;
      }
      prev = v;
    }
  }
  ind.tours.clear();
  for (int j = n; j > 0; j = from[j]) {
    ind.tours.emplace_back(g.begin() + from[j], g.begin() + j);
  }
  std::reverse(ind.tours.begin(), ind.tours.end());
  ind.evaluate(data, penalty);
}

// Savings construction (Clarke and Wright) over the nearest locations (every
// visit at them, and at i's own): the tour ending at i and the one starting
// at j are joined while the load
// fits and no group meets itself, by decreasing saving
// d(i,0) + d(0,j) - d(i,j) + fixed cost. Feasible, and quick.
void savings(const Data& data, Individual& ind, double penalty) {
  const int n = data.n;
  std::vector<int> tour_of(n + 1), head(n + 1), tail(n + 1), next(n + 1, 0);
  std::vector<std::int64_t> load(n + 1);
  std::vector<std::vector<int>> members(n + 1);
  for (int v = 1; v <= n; ++v) {
    tour_of[v] = head[v] = tail[v] = v;
    load[v] = data.demand[v];
    members[v] = {v};
  }
  std::vector<std::tuple<double, int, int>> pairs;
  for (int i = 1; i <= n; ++i) {
    for (int l : data.near_locations[data.loc[i]]) {
      for (int j : data.at_location[l]) {
        if (data.sibling(i, j)) continue;
        const double saving = data.d(i, 0) + data.d(0, j) - data.d(i, j) + data.fixed_cost;
        if (saving > 0) pairs.emplace_back(-saving, i, j);
      }
    }
    for (int j : data.at_location[data.loc[i]]) {
      if (j == i || data.sibling(i, j)) continue;
      const double saving = data.d(i, 0) + data.d(0, j) - data.d(i, j) + data.fixed_cost;
      if (saving > 0) pairs.emplace_back(-saving, i, j);
    }
  }
  std::sort(pairs.begin(), pairs.end());
  for (const auto& [negative_saving, i, j] : pairs) {
    const int a = tour_of[i], b = tour_of[j];
    if (a == b || tail[a] != i || head[b] != j || load[a] + load[b] > data.p.capacity) continue;
    bool clash = false;
    for (int v : members[b]) {
      for (int s : data.group_of(v)) clash = clash || tour_of[s] == a;
    }
    if (clash) continue;
    next[i] = j;
    tail[a] = tail[b];
    load[a] += load[b];
    for (int v : members[b]) {
      tour_of[v] = a;
      members[a].push_back(v);
    }
    members[b].clear();
  }
  ind.tours.clear();
  for (int v = 1; v <= n; ++v) {
    if (tour_of[v] != v) continue;
    std::vector<int> tour;
    for (int w = head[v]; w != 0; w = next[w]) tour.push_back(w);
    ind.tours.push_back(std::move(tour));
  }
  ind.evaluate(data, penalty);
}

// ---------------------------------------------------------------------------
// Local search.

struct Route;

struct Node {
  int id = 0;  // visit, or 0 for a depot copy
  bool depot = false;
  int position = 0;
  int last_tested = -1;
  Node* next = nullptr;
  Node* prev = nullptr;
  Route* route = nullptr;
  std::int64_t cum_load = 0;
  double cum_dist = 0.0;  // distance from the tour's start to this node
  double cum_rev = 0.0;   // the same prefix travelled backwards
};

struct Route {
  int index = 0;
  int count = 0;
  int last_modified = -1;
  int last_swap_star = -1;
  Node* start = nullptr;
  Node* end = nullptr;
  std::int64_t load = 0;
  double distance = 0.0;
  double penalty = 0.0;  // fixed cost when used plus capacity penalty
};

class LocalSearch {
 public:
  LocalSearch(const Data& data, std::mt19937& rng, Budget& budget)
      : data_(data), rng_(rng), budget_(budget), n_(data.n), nodes_(data.n + 1),
        starts_(data.n + 1), ends_(data.n + 1), routes_(data.n + 1), order_(data.n),
        neighbours_(data.neighbours) {
    for (int i = 0; i <= n_; ++i) {
      nodes_[i].id = i;
      starts_[i].depot = ends_[i].depot = true;
      routes_[i].index = i;
      routes_[i].start = &starts_[i];
      routes_[i].end = &ends_[i];
      starts_[i].route = ends_[i].route = &routes_[i];
    }
    std::iota(order_.begin(), order_.end(), 1);
  }

  void run(Individual& ind, double penalty) {
    penalty_ = penalty;
    load(ind);
    std::shuffle(order_.begin(), order_.end(), rng_);
    for (int i = 1; i <= n_; ++i) {
      if (rng_() % kGranular == 0) std::shuffle(neighbours_[i].begin(), neighbours_[i].end(), rng_);
    }
    moves_ = 0;
#ifdef VELOTRASAN_STAGE2_CHECK_MOVES
    debug_total_ = 0.0;
    for (int i = 0; i < used_routes_; ++i) debug_total_ += routes_[i].distance + routes_[i].penalty;
#endif
    bool completed = false;
    for (int loop = 0; !completed; ++loop) {
      completed = loop > 1;
      for (int u_id : order_) {
        if (budget_.expired_soon()) break;
        Node* u = &nodes_[u_id];
        const int last_tested = u->last_tested;
        u->last_tested = moves_;
        for (int v_id : neighbours_[u_id]) {
          Node* v = &nodes_[v_id];
          if (loop > 0 && std::max(u->route->last_modified, v->route->last_modified) <= last_tested) continue;
          if (try_moves(u, v, true)) {
            completed = false;
            continue;
          }
          if (v->prev->depot && try_moves(u, v->prev, false)) completed = false;
        }
        if (loop > 0) {
          Route* empty = empty_route();
          if (empty && try_moves(u, empty->start, false)) completed = false;
        }
      }
      if (budget_.expired()) break;
      if (swap_star_pass()) completed = false;
    }
    store(ind);
    ind.evaluate(data_, penalty);
  }

 private:
  const Data& data_;
  std::mt19937& rng_;
  Budget& budget_;
  int n_;
  std::vector<Node> nodes_, starts_, ends_;
  std::vector<Route> routes_;
  std::vector<int> order_;
  std::vector<std::vector<int>> neighbours_;
  std::vector<std::pair<double, int>> sweep_;  // store(): tours by angle
  double penalty_ = 1.0;
  int moves_ = 0;
  int used_routes_ = 0;  // routes 0..used_routes_-1 may hold visits

  double d(int i, int j) const { return data_.d(i, j); }
  double route_penalty(int count, std::int64_t load) const {
    return (count > 0 ? data_.fixed_cost : 0.0) +
           penalty_ * static_cast<double>(std::max<std::int64_t>(0, load - data_.p.capacity));
  }

  void load(const Individual& ind) {
    int r = 0;
    for (const auto& tour : ind.tours) {
      if (tour.empty()) continue;
      Route& route = routes_[r++];
      Node* prev = route.start;
      for (int v : tour) {
        Node* node = &nodes_[v];
        node->prev = prev;
        prev->next = node;
        node->route = &route;
        prev = node;
      }
      prev->next = route.end;
      route.end->prev = prev;
    }
    used_routes_ = r;
    for (int i = r; i <= n_; ++i) {
      routes_[i].start->next = routes_[i].end;
      routes_[i].end->prev = routes_[i].start;
    }
    for (int i = 0; i <= n_; ++i) {
      update(routes_[i]);
      routes_[i].last_modified = 0;
      routes_[i].last_swap_star = -1;
    }
    for (auto& node : nodes_) node.last_tested = -1;
  }

  // The tours ordered by the polar angle of their barycentre around the
  // centre: the giant tour then sweeps the plane, and the crossover passes
  // on neighbouring tours together.
  void store(Individual& ind) {
    ind.tours.clear();
    sweep_.clear();
    for (int i = 0; i < used_routes_; ++i) {
      const Route& route = routes_[i];
      if (route.count == 0) continue;
      double sx = 0.0, sy = 0.0;
      for (Node* node = route.start->next; !node->depot; node = node->next) {
        sx += data_.x[node->id] - data_.x[0];
        sy += data_.y[node->id] - data_.y[0];
      }
      sweep_.emplace_back(std::atan2(sy, sx), i);
    }
    std::sort(sweep_.begin(), sweep_.end());
    for (const auto& [angle, i] : sweep_) {
      std::vector<int> tour;
      for (Node* node = routes_[i].start->next; !node->depot; node = node->next) tour.push_back(node->id);
      ind.tours.push_back(std::move(tour));
    }
  }

  Route* empty_route() {
    for (int i = 0; i < used_routes_; ++i) {
      if (routes_[i].count == 0) return &routes_[i];
    }
    if (used_routes_ <= n_) return &routes_[used_routes_];
    return nullptr;
  }

  void update(Route& route) {
    int position = 0;
    std::int64_t load = 0;
    double dist = 0.0, rev = 0.0;
    Node* node = route.start;
    node->position = 0;
    node->cum_load = 0;
    node->cum_dist = node->cum_rev = 0.0;
    while (node != route.end) {
      Node* next = node->next;
      dist += d(node->id, next->id);
      rev += d(next->id, node->id);
      load += data_.demand[next->id];
      next->position = ++position;
      next->cum_load = load;
      next->cum_dist = dist;
      next->cum_rev = rev;
      next->route = &route;
      node = next;
    }
    route.count = position - 1;
    route.load = load;
    route.distance = dist;
    route.penalty = route_penalty(route.count, load);
    route.last_modified = moves_;
    if (route.count > 0 && route.index >= used_routes_) used_routes_ = route.index + 1;
  }

  // True when visit `c` would meet a visit of its group in `dest`, the
  // visits `a` and `b` leaving it.
  bool clash(int c, const Route* dest, int a = -1, int b = -1) const {
    for (int s : data_.group_of(c)) {
      if (s != c && s != a && s != b && nodes_[s].route == dest) return true;
    }
    return false;
  }

  static void insert_after(Node* u, Node* v) {
    u->prev->next = u->next;
    u->next->prev = u->prev;
    v->next->prev = u;
    u->prev = v;
    u->next = v->next;
    v->next = u;
    u->route = v->route;
  }

  static void swap_nodes(Node* u, Node* v) {
    Node* up = u->prev;
    Node* un = u->next;
    Node* vp = v->prev;
    Node* vn = v->next;
    Route* ru = u->route;
    Route* rv = v->route;
    up->next = v;
    un->prev = v;
    vp->next = u;
    vn->prev = u;
    u->prev = vp;
    u->next = vn;
    v->prev = up;
    v->next = un;
    u->route = rv;
    v->route = ru;
  }

  void finish(Route* a, Route* b) {
    ++moves_;
    update(*a);
    if (b != a) update(*b);
#ifdef VELOTRASAN_STAGE2_CHECK_MOVES
    double total = 0.0;
    for (int i = 0; i < used_routes_; ++i) total += routes_[i].distance + routes_[i].penalty;
    if (!(total < debug_total_ - 1e-9)) {
      std::fprintf(stderr, "move %d did not improve: %.6f -> %.6f (%s)\n", moves_, debug_total_, total, debug_move_);
    }
    debug_total_ = total;
#endif
  }
#ifdef VELOTRASAN_STAGE2_CHECK_MOVES
  double debug_total_ = 0.0;
  const char* debug_move_ = "";
#endif

  // All moves between u and v; `full` also tries the ones that need v to be a visit.
  bool try_moves(Node* u, Node* v, bool full) {
    if (relocate(u, v) || relocate_pair(u, v)) return true;
    if (full && (swap_one(u, v) || swap_pair_one(u, v) || swap_pair_pair(u, v))) return true;
    if (u->route == v->route) return full && two_opt(u, v);
    return two_opt_star(u, v, false) || two_opt_star(u, v, true);
  }

  // Gains are accepted when the penalised cost drops by more than kEpsilon.
  bool accept(Route* ru, Route* rv, double delta_u, double delta_v, int count_u, std::int64_t load_u,
              int count_v, std::int64_t load_v) const {
    if (ru == rv) return delta_u + delta_v < -kEpsilon;
    if (delta_u + delta_v >= ru->penalty + rv->penalty) return false;
    const double total = delta_u + route_penalty(count_u, load_u) - ru->penalty + delta_v +
                         route_penalty(count_v, load_v) - rv->penalty;
    return total < -kEpsilon;
  }

  // u after v.
  bool relocate(Node* u, Node* v) {
    Node* x = u->next;
    Node* y = v->next;
    if (u == y || u == v) return false;
    Route* ru = u->route;
    Route* rv = v->route;
    const std::int64_t q = data_.demand[u->id];
    const double du = d(u->prev->id, x->id) - d(u->prev->id, u->id) - d(u->id, x->id);
    const double dv = d(v->id, u->id) + d(u->id, y->id) - d(v->id, y->id);
    if (!accept(ru, rv, du, dv, ru->count - 1, ru->load - q, rv->count + 1, rv->load + q)) return false;
    if (ru != rv && clash(u->id, rv)) return false;
    CHECKED_MOVE("relocate");
    insert_after(u, v);
    finish(ru, rv);
    return true;
  }

  // u, x after v, else x, u after v.
  bool relocate_pair(Node* u, Node* v) {
    Node* x = u->next;
    Node* y = v->next;
    if (x->depot || u == y || v == x || u == v) return false;
    Route* ru = u->route;
    Route* rv = v->route;
    const std::int64_t q = data_.demand[u->id] + data_.demand[x->id];
    const int pu = u->prev->id, xn = x->next->id;
    const double out = d(pu, xn) - d(pu, u->id);
    const double v_y = d(v->id, y->id);
    const int count_u = ru->count - 2, count_v = rv->count + 2;
    const std::int64_t load_u = ru->load - q, load_v = rv->load + q;
    bool reversed = false;
    if (!accept(ru, rv, out - d(x->id, xn), d(v->id, u->id) + d(x->id, y->id) - v_y, count_u, load_u, count_v,
                load_v)) {
      if (!accept(ru, rv, out - d(u->id, x->id) - d(x->id, xn),
                  d(v->id, x->id) + d(x->id, u->id) + d(u->id, y->id) - v_y, count_u, load_u, count_v, load_v)) {
        return false;
      }
      reversed = true;
    }
    if (ru != rv && (clash(u->id, rv) || clash(x->id, rv))) return false;
    CHECKED_MOVE("relocate_pair");
    if (!reversed) {
      insert_after(u, v);
      insert_after(x, u);
    } else {
      insert_after(x, v);
      insert_after(u, x);
    }
    finish(ru, rv);
    return true;
  }

  bool swap_one(Node* u, Node* v) {
    if (u == v->prev || u == v->next || v->depot) return false;
    Route* ru = u->route;
    Route* rv = v->route;
    const int pu = u->prev->id, x = u->next->id, pv = v->prev->id, y = v->next->id;
    const std::int64_t qu = data_.demand[u->id], qv = data_.demand[v->id];
    const double du = d(pu, v->id) + d(v->id, x) - d(pu, u->id) - d(u->id, x);
    const double dv = d(pv, u->id) + d(u->id, y) - d(pv, v->id) - d(v->id, y);
    if (!accept(ru, rv, du, dv, ru->count, ru->load - qu + qv, rv->count, rv->load + qu - qv)) return false;
    if (ru != rv && (clash(u->id, rv, v->id) || clash(v->id, ru, u->id))) return false;
    CHECKED_MOVE("swap_one");
    swap_nodes(u, v);
    finish(ru, rv);
    return true;
  }

  // (u, x) with v.
  bool swap_pair_one(Node* u, Node* v) {
    Node* x = u->next;
    if (v->depot || x->depot || u == v->prev || x == v->prev || u == v->next || x == v) return false;
    Route* ru = u->route;
    Route* rv = v->route;
    const int pu = u->prev->id, xn = x->next->id, pv = v->prev->id, y = v->next->id;
    const std::int64_t q = data_.demand[u->id] + data_.demand[x->id], qv = data_.demand[v->id];
    const double du = d(pu, v->id) + d(v->id, xn) - d(pu, u->id) - d(x->id, xn);
    const double dv = d(pv, u->id) + d(x->id, y) - d(pv, v->id) - d(v->id, y);
    if (!accept(ru, rv, du, dv, ru->count - 1, ru->load - q + qv, rv->count + 1, rv->load + q - qv)) return false;
    if (ru != rv && (clash(u->id, rv, v->id) || clash(x->id, rv, v->id) || clash(v->id, ru, u->id, x->id))) {
      return false;
    }
    CHECKED_MOVE("swap_pair_one");
    swap_nodes(u, v);
    insert_after(x, u);
    finish(ru, rv);
    return true;
  }

  // (u, x) with (v, y).
  bool swap_pair_pair(Node* u, Node* v) {
    Node* x = u->next;
    Node* y = v->next;
    if (v->depot || x->depot || y->depot || y == u->prev || u == y || x == v || v == x->next || u == v) {
      return false;
    }
    Route* ru = u->route;
    Route* rv = v->route;
    const int pu = u->prev->id, xn = x->next->id, pv = v->prev->id, yn = y->next->id;
    const std::int64_t qu = data_.demand[u->id] + data_.demand[x->id];
    const std::int64_t qv = data_.demand[v->id] + data_.demand[y->id];
    const double du = d(pu, v->id) + d(y->id, xn) - d(pu, u->id) - d(x->id, xn);
    const double dv = d(pv, u->id) + d(x->id, yn) - d(pv, v->id) - d(y->id, yn);
    if (!accept(ru, rv, du, dv, ru->count, ru->load - qu + qv, rv->count, rv->load + qu - qv)) return false;
    if (ru != rv && (clash(u->id, rv, v->id, y->id) || clash(x->id, rv, v->id, y->id) ||
                     clash(v->id, ru, u->id, x->id) || clash(y->id, ru, u->id, x->id))) {
      return false;
    }
    CHECKED_MOVE("swap_pair_pair");
    swap_nodes(u, v);
    swap_nodes(x, y);
    finish(ru, rv);
    return true;
  }

  // Same tour, u before v: u -> v (reversed back to x) -> y.
  bool two_opt(Node* u, Node* v) {
    if (u->position >= v->position || v->depot) return false;
    Node* x = u->next;
    Node* y = v->next;
    if (x == v) return false;
    const double delta = d(u->id, v->id) + d(x->id, y->id) - d(u->id, x->id) - d(v->id, y->id) +
                         (v->cum_rev - x->cum_rev) - (v->cum_dist - x->cum_dist);
    if (delta >= -kEpsilon) return false;
    CHECKED_MOVE("two_opt");
    Node* node = x->next;
    x->prev = node;
    x->next = y;
    while (node != v) {
      Node* next = node->next;
      node->next = node->prev;
      node->prev = next;
      node = next;
    }
    v->next = v->prev;
    v->prev = u;
    u->next = v;
    y->prev = x;
    finish(u->route, u->route);
    return true;
  }

  // True when a visit of `first` (from..to, inclusive, visits only) has a
  // visit of its group in the stretch of `other` after position `after`
  // (or, with `before`, up to and including position `before`).
  bool stretch_clash(Node* from, Node* to, const Route* other, int after, int before) const {
    if (from->depot && from == to) return false;
    for (Node* node = from;; node = node->next) {
      if (!node->depot) {
        for (int s : data_.group_of(node->id)) {
          const Node& sn = nodes_[s];
          if (sn.route == other && sn.position > after && sn.position <= before) return true;
        }
      }
      if (node == to) break;
    }
    return false;
  }

  std::vector<Node*> sequence_u_, sequence_v_;  // the new visit order of two changed tours

  void relink(Route* route, const std::vector<Node*>& seq) {
    Node* prev = route->start;
    for (Node* node : seq) {
      prev->next = node;
      node->prev = prev;
      node->route = route;
      prev = node;
    }
    prev->next = route->end;
    route->end->prev = prev;
  }

  // Different tours. Tail swap: 0..u y..end | 0..v x..end. Reversed:
  // 0..u v..first(v) | last(u)..x y..end.
  bool two_opt_star(Node* u, Node* v, bool reversed) {
    Route* ru = u->route;
    Route* rv = v->route;
    Node* x = u->next;
    Node* y = v->next;
    double new_u, new_v;
    std::int64_t load_u, load_v;
    int count_u, count_v;
    if (!reversed) {
      new_u = u->cum_dist + d(u->id, y->id) + (rv->distance - y->cum_dist);
      new_v = v->cum_dist + d(v->id, x->id) + (ru->distance - x->cum_dist);
      load_u = u->cum_load + (rv->load - v->cum_load);
      load_v = v->cum_load + (ru->load - u->cum_load);
      count_u = u->position + (rv->count - v->position);
      count_v = v->position + (ru->count - u->position);
    } else {
      new_u = u->cum_dist + d(u->id, v->id) + v->cum_rev;
      new_v = (ru->end->cum_rev - x->cum_rev) + d(x->id, y->id) + (rv->distance - y->cum_dist);
      load_u = u->cum_load + v->cum_load;
      load_v = (ru->load - u->cum_load) + (rv->load - v->cum_load);
      count_u = u->position + v->position;
      count_v = (ru->count - u->position) + (rv->count - v->position);
    }
    const double du = new_u - ru->distance;
    const double dv = new_v - rv->distance;
    if (!accept(ru, rv, du, dv, count_u, load_u, count_v, load_v)) return false;
    const int end_v = rv->count;
    if (!reversed) {
      // u's head meets v's tail; v's head meets u's tail.
      if (!x->depot && stretch_clash(x, ru->end->prev, rv, 0, v->position)) return false;
      if (!y->depot && stretch_clash(y, rv->end->prev, ru, 0, u->position)) return false;
    } else {
      if (!v->depot && stretch_clash(rv->start->next, v, ru, 0, u->position)) return false;
      if (!x->depot && stretch_clash(x, ru->end->prev, rv, v->position, end_v)) return false;
    }
    std::vector<Node*>& seq_u = sequence_u_;
    std::vector<Node*>& seq_v = sequence_v_;
    seq_u.clear();
    seq_v.clear();
    for (Node* n = ru->start->next; n != x; n = n->next) seq_u.push_back(n);
    if (!reversed) {
      for (Node* n = y; !n->depot; n = n->next) seq_u.push_back(n);
      for (Node* n = rv->start->next; n != y; n = n->next) seq_v.push_back(n);
      for (Node* n = x; !n->depot; n = n->next) seq_v.push_back(n);
    } else {
      for (Node* n = v; !n->depot; n = n->prev) seq_u.push_back(n);
      for (Node* n = ru->end->prev; n != u; n = n->prev) seq_v.push_back(n);
      for (Node* n = y; !n->depot; n = n->next) seq_v.push_back(n);
    }
    CHECKED_MOVE("two_opt_star");
    relink(ru, seq_u);
    relink(rv, seq_v);
    finish(ru, rv);
    return true;
  }

  // SWAP*: for tour pairs that are neighbours (a visit of one has a granular
  // neighbour in the other), exchange one visit of each, each reinserted at
  // its best position of the other tour (not necessarily in place of the other).
  struct Insertion {
    double cost = kInfinity;
    Node* after = nullptr;
  };
  struct BestThree {
    Insertion best[3];
    void add(double cost, Node* after) {
      if (cost >= best[2].cost) return;
      if (cost >= best[1].cost) {
        best[2] = {cost, after};
      } else if (cost >= best[0].cost) {
        best[2] = best[1];
        best[1] = {cost, after};
      } else {
        best[2] = best[1];
        best[1] = best[0];
        best[0] = {cost, after};
      }
    }
  };

  // The three cheapest insertions of every visit of `from` into `into`.
  void preprocess(Route* from, Route* into, std::vector<BestThree>& table) {
    stops_.clear();
    stop_ids_.clear();
    arcs_.clear();
    for (Node* a = into->start; a != into->end; a = a->next) {
      stops_.push_back(a);
      stop_ids_.push_back(a->id);
      arcs_.push_back(d(a->id, a->next->id));
    }
    stop_ids_.push_back(0);
    const std::size_t count = stops_.size();
    for (Node* u = from->start->next; !u->depot; u = u->next) {
      BestThree& b = table[u->id];
      b = BestThree{};
      const int id = u->id;
      for (std::size_t k = 0; k < count; ++k) {
        b.add(d(stop_ids_[k], id) + d(id, stop_ids_[k + 1]) - arcs_[k], stops_[k]);
      }
    }
  }
  std::vector<Node*> stops_;  // preprocess(): the stops of a tour, start depot first
  std::vector<int> stop_ids_;
  std::vector<double> arcs_;

  // The visits of a tour with their demand and the cost change of their removal.
  struct Removal {
    Node* node;
    std::int64_t demand;
    double delta;
  };
  void removals(const Route* r, std::vector<Removal>& out) const {
    out.clear();
    for (Node* v = r->start->next; !v->depot; v = v->next) {
      out.push_back(
          {v, data_.demand[v->id], d(v->prev->id, v->next->id) - d(v->prev->id, v->id) - d(v->id, v->next->id)});
    }
  }
  std::vector<Removal> removals_u_, removals_v_;

  // Cheapest insertion of u into v's tour once v is removed (u replaces v allowed).
  Insertion best_without(const BestThree& b, Node* u, Node* v) const {
    Insertion result{d(v->prev->id, u->id) + d(u->id, v->next->id) - d(v->prev->id, v->next->id), v->prev};
    for (const Insertion& ins : b.best) {
      if (ins.after == nullptr) break;
      if (ins.after != v && ins.after->next != v) {
        if (ins.cost < result.cost) result = ins;
        break;
      }
    }
    return result;
  }

  bool swap_star(Route* r1, Route* r2, std::vector<BestThree>& t1, std::vector<BestThree>& t2) {
    preprocess(r1, r2, t1);
    preprocess(r2, r1, t2);
    double best_delta = -kEpsilon;
    Node* best_u = nullptr;
    Node* best_v = nullptr;
    Insertion best_iu, best_iv;
    removals(r1, removals_u_);
    removals(r2, removals_v_);
    // Capacity excess of both tours before and after (tour sizes stay).
    const std::int64_t cap = data_.p.capacity;
    const std::int64_t excess1 = r1->load - cap, excess2 = r2->load - cap;
    const std::int64_t excess_before = std::max<std::int64_t>(0, excess1) + std::max<std::int64_t>(0, excess2);
    for (const Removal& ru : removals_u_) {
      Node* u = ru.node;
      const double remove_u = ru.delta;
      for (const Removal& rv : removals_v_) {
        Node* v = rv.node;
        const std::int64_t moved = ru.demand - rv.demand;
        const double pen = penalty_ * static_cast<double>(std::max<std::int64_t>(0, excess1 - moved) +
                                                          std::max<std::int64_t>(0, excess2 + moved) - excess_before);
        const double remove_v = rv.delta;
        if (pen + remove_u + remove_v >= best_delta) continue;
        const Insertion iu = best_without(t1[u->id], u, v);  // u into r2
        const Insertion iv = best_without(t2[v->id], v, u);  // v into r1
        const double delta = pen + remove_u + remove_v + iu.cost + iv.cost;
        if (delta < best_delta) {
          if (clash(u->id, r2, v->id) || clash(v->id, r1, u->id)) continue;
          best_delta = delta;
          best_u = u;
          best_v = v;
          best_iu = iu;
          best_iv = iv;
        }
      }
    }
    if (!best_u) return false;
    // Exact re-evaluation on the changed tours (asymmetric costs make the
    // "in place of" case depend on direction); apply only a real gain.
    const double before = r1->distance + r1->penalty + r2->distance + r2->penalty;
    auto build = [&](std::vector<Node*>& seq, Route* r, Node* removed, Node* inserted,
                     Node* after) -> const std::vector<Node*>& {
      seq.clear();
      if (after == r->start) seq.push_back(inserted);
      for (Node* n = r->start->next; !n->depot; n = n->next) {
        if (n != removed) seq.push_back(n);
        if (n == after) seq.push_back(inserted);
      }
      return seq;
    };
    // best_iv.after lies in r1: v goes after it (u removed); if it is u's
    // predecessor, v takes u's place.
    const std::vector<Node*>& s1 =
        build(sequence_u_, r1, best_u, best_v, best_iv.after == best_u ? best_u->prev : best_iv.after);
    const std::vector<Node*>& s2 =
        build(sequence_v_, r2, best_v, best_u, best_iu.after == best_v ? best_v->prev : best_iu.after);
    auto cost_of = [&](const std::vector<Node*>& seq, std::int64_t& load) {
      double dist = 0.0;
      int prev = 0;
      load = 0;
      for (Node* n : seq) {
        dist += d(prev, n->id);
        load += data_.demand[n->id];
        prev = n->id;
      }
      return dist + d(prev, 0);
    };
    std::int64_t l1, l2;
    const double c1 = cost_of(s1, l1), c2 = cost_of(s2, l2);
    const double after = c1 + route_penalty(static_cast<int>(s1.size()), l1) + c2 +
                         route_penalty(static_cast<int>(s2.size()), l2);
    if (after >= before - kEpsilon) return false;
    CHECKED_MOVE("swap_star");
    relink(r1, s1);
    relink(r2, s2);
    finish(r1, r2);
    return true;
  }

  std::vector<BestThree> insertions_u_, insertions_v_;  // by visit
  std::vector<int> partner_mark_, partners_;

  bool swap_star_pass() {
    bool improved = false;
    std::vector<BestThree>& t1 = insertions_u_;
    std::vector<BestThree>& t2 = insertions_v_;
    std::vector<int>& mark = partner_mark_;
    t1.resize(n_ + 1);
    t2.resize(n_ + 1);
    mark.assign(used_routes_, -1);
    for (int a = 0; a < used_routes_; ++a) {
      Route* r1 = &routes_[a];
      if (r1->count == 0) continue;
      if (budget_.expired()) break;
      // Tours holding a granular neighbour of a visit of r1.
      std::vector<int>& partners = partners_;
      partners.clear();
      for (Node* u = r1->start->next; !u->depot; u = u->next) {
        const auto& near = data_.neighbours[u->id];
        for (std::size_t k = 0; k < std::min(near.size(), kSwapStarNeighbours); ++k) {
          const int b = nodes_[near[k]].route->index;
          if (b > a && mark[b] != a) {
            mark[b] = a;
            partners.push_back(b);
          }
        }
      }
      for (int b : partners) {
        Route* r2 = &routes_[b];
        if (r1->count == 0 || r2->count == 0) continue;
        if (std::max(r1->last_modified, r2->last_modified) <= std::min(r1->last_swap_star, r2->last_swap_star)) {
          continue;
        }
        if (swap_star(r1, r2, t1, t2)) improved = true;
        r1->last_swap_star = r2->last_swap_star = moves_;
      }
    }
    return improved;
  }
};

// ---------------------------------------------------------------------------
// Population.

class Population {
 public:
  Population(const Data& data, std::mt19937& rng) : data_(data), rng_(rng) {}

  // Adds a copy; returns true when it improves the best feasible solution.
  bool add(const Individual& ind, double penalty) {
    auto& sub = ind.feasible ? feasible_ : infeasible_;
    auto copy = std::make_unique<Individual>(ind);
    copy->proximity.clear();
    for (auto& other : sub) {
      const double dist = copy->distance_to(*other, data_.n);
      insert_sorted(other->proximity, {dist, copy.get()});
      insert_sorted(copy->proximity, {dist, other.get()});
    }
    const auto pos = std::upper_bound(sub.begin(), sub.end(), copy->cost,
                                      [](double c, const std::unique_ptr<Individual>& x) { return c < x->cost; });
    sub.insert(pos, std::move(copy));
    if (sub.size() > kMu + kLambda) {
      while (sub.size() > kMu) remove_worst(sub);
    }
    (void)penalty;
    if (ind.feasible && ind.cost < best_.cost - kEpsilon) {
      best_ = ind;
      best_.proximity.clear();
      has_best_ = true;
      return true;
    }
    return false;
  }

  const Individual& tournament() {
    update_fitness(feasible_);
    update_fitness(infeasible_);
    const std::size_t total = feasible_.size() + infeasible_.size();
    auto pick = [&]() -> const Individual& {
      const std::size_t i = rng_() % total;
      return i < feasible_.size() ? *feasible_[i] : *infeasible_[i - feasible_.size()];
    };
    const Individual& a = pick();
    const Individual& b = pick();
    return a.biased_fitness < b.biased_fitness ? a : b;
  }

  void reprice_infeasible(double penalty) {
    for (auto& ind : infeasible_) ind->reprice(data_, penalty);
    std::stable_sort(infeasible_.begin(), infeasible_.end(),
                     [](const auto& a, const auto& b) { return a->cost < b->cost; });
  }

  bool has_best() const { return has_best_; }
  // Empties the population; the best feasible solution stays known.
  void clear() {
    feasible_.clear();
    infeasible_.clear();
  }
  const Individual& best() const { return best_; }
  std::size_t size() const { return feasible_.size() + infeasible_.size(); }

 private:
  using Sub = std::vector<std::unique_ptr<Individual>>;
  const Data& data_;
  std::mt19937& rng_;
  Sub feasible_, infeasible_;
  Individual best_ = [] { Individual i; i.cost = kInfinity; return i; }();
  bool has_best_ = false;

  static void insert_sorted(std::vector<std::pair<double, Individual*>>& list, std::pair<double, Individual*> item) {
    list.insert(std::upper_bound(list.begin(), list.end(), item,
                                 [](const auto& a, const auto& b) { return a.first < b.first; }),
                item);
  }

  void update_fitness(Sub& sub) {
    const std::size_t size = sub.size();
    if (size == 0) return;
    if (size == 1) {
      sub[0]->biased_fitness = 0.0;
      return;
    }
    std::vector<std::pair<double, std::size_t>> diversity;  // -contribution, cost rank
    for (std::size_t i = 0; i < size; ++i) diversity.emplace_back(-sub[i]->average_close(kClose), i);
    std::stable_sort(diversity.begin(), diversity.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    const double elite_weight = 1.0 - static_cast<double>(std::min(kElite, size)) / static_cast<double>(size);
    for (std::size_t rank = 0; rank < size; ++rank) {
      const std::size_t i = diversity[rank].second;
      const double div_rank = static_cast<double>(rank) / static_cast<double>(size - 1);
      const double fit_rank = static_cast<double>(i) / static_cast<double>(size - 1);
      sub[i]->biased_fitness = fit_rank + elite_weight * div_rank;
    }
  }

  void remove_worst(Sub& sub) {
    update_fitness(sub);
    std::size_t worst = 1;
    bool worst_clone = false;
    double worst_fitness = -1.0;
    for (std::size_t i = 1; i < sub.size(); ++i) {  // the best by cost always stays
      const bool is_clone = !sub[i]->proximity.empty() && sub[i]->proximity.front().first < 1e-9;
      if ((is_clone && !worst_clone) || (is_clone == worst_clone && sub[i]->biased_fitness > worst_fitness)) {
        worst = i;
        worst_clone = is_clone;
        worst_fitness = sub[i]->biased_fitness;
      }
    }
    Individual* gone = sub[worst].get();
    for (auto& other : sub) {
      auto& list = other->proximity;
      list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& e) { return e.second == gone; }),
                 list.end());
    }
    sub.erase(sub.begin() + static_cast<std::ptrdiff_t>(worst));
  }
};

// Order crossover of two giant tours.
std::vector<int> crossover(const std::vector<int>& a, const std::vector<int>& b, std::mt19937& rng) {
  const int n = static_cast<int>(a.size());
  std::vector<int> child(n);
  std::vector<char> taken(n + 1, 0);
  const int start = static_cast<int>(rng() % n);
  int end = static_cast<int>(rng() % n);
  while (n > 1 && end == start) end = static_cast<int>(rng() % n);
  int j = start;
  for (; j % n != (end + 1) % n; ++j) {
    child[j % n] = a[j % n];
    taken[a[j % n]] = 1;
  }
  for (int i = 1; i <= n; ++i) {
    const int v = b[(end + i) % n];
    if (!taken[v]) {
      child[j % n] = v;
      ++j;
    }
  }
  return child;
}

std::size_t location_count(const RoutingProblem& p) { return p.locations ? p.locations : p.visits + 1; }

void check(const RoutingProblem& p) {
  const std::size_t n = p.visits;
  const std::size_t locations = location_count(p);
  if (p.distances.size() != locations * locations || p.demand.size() != n + 1 || p.group.size() != n + 1 ||
      (p.location.empty() && locations != n + 1) || (!p.location.empty() && p.location.size() != n + 1)) {
    throw std::invalid_argument("routing problem: inconsistent sizes");
  }
  if (!p.location.empty()) {
    if (p.location[0] != 0) throw std::invalid_argument("routing problem: node 0 must stand at location 0");
    for (std::size_t i = 1; i <= n; ++i) {
      if (p.location[i] < 1 || static_cast<std::size_t>(p.location[i]) >= locations) {
        throw std::invalid_argument("routing problem: visit location outside 1..locations-1");
      }
    }
  }
  if (p.capacity < 1) throw std::invalid_argument("routing problem: capacity must be positive");
  if (!std::isfinite(p.fixed_cost) || p.fixed_cost < 0) {
    throw std::invalid_argument("routing problem: fixed cost must be finite and not negative");
  }
  for (double v : p.distances) {
    if (!std::isfinite(v) || v < 0) throw std::invalid_argument("routing problem: distances must be finite and >= 0");
  }
  for (std::size_t i = 1; i <= n; ++i) {
    if (p.demand[i] < 1 || p.demand[i] > p.capacity) {
      throw std::invalid_argument("routing problem: visit demand outside 1..capacity");
    }
  }
}

// True when no two visits can share a tour: the lightest visit and the
// lightest visit of another group (any pair that fits could be replaced by
// one of these) exceed the capacity together. The tours are then forced.
bool tours_forced(const RoutingProblem& p) {
  const std::size_t n = p.visits;
  if (n < 2) return true;
  std::size_t a = 1;
  for (std::size_t i = 2; i <= n; ++i) {
    if (p.demand[i] < p.demand[a]) a = i;
  }
  std::int64_t lightest_other = -1;
  for (std::size_t i = 1; i <= n; ++i) {
    if (i == a || (p.group[a] >= 0 && p.group[i] == p.group[a])) continue;
    if (lightest_other < 0 || p.demand[i] < lightest_other) lightest_other = p.demand[i];
  }
  return lightest_other < 0 || p.demand[a] + lightest_other > p.capacity;
}

}  // namespace

double tours_distance(const RoutingProblem& problem, const std::vector<std::vector<int>>& tours) {
  const std::size_t stride = location_count(problem);
  auto at = [&](int node) {
    return problem.location.empty() ? static_cast<std::size_t>(node) : static_cast<std::size_t>(problem.location[node]);
  };
  double total = 0.0;
  for (const auto& tour : tours) {
    int prev = 0;
    for (int v : tour) {
      total += problem.distances[at(prev) * stride + at(v)];
      prev = v;
    }
    if (!tour.empty()) total += problem.distances[at(prev) * stride];
  }
  return total;
}

RoutingResult solve_routing(const RoutingProblem& problem, const RoutingOptions& options) {
  check(problem);
  Budget budget(options.time_limit_seconds, options.stop_requested, options.cpu_time);
  RoutingResult result;
  result.checkpoint_costs.assign(options.checkpoints.size(), -1.0);
  const int n = static_cast<int>(problem.visits);
  if (n == 0) return result;
  if (tours_forced(problem)) {
    for (int v = 1; v <= n; ++v) result.tours.push_back({v});
    result.distance = tours_distance(problem, result.tours);
    result.cost = result.distance + problem.fixed_cost * static_cast<double>(result.tours.size());
    result.checkpoint_costs.assign(options.checkpoints.size(), result.cost);
    result.seconds = budget.elapsed();
    return result;
  }

  Data data(problem, budget);
  std::mt19937 rng(static_cast<std::uint32_t>(options.seed ^ (options.seed >> 32)) + 0x9e3779b9u);
  LocalSearch ls(data, rng, budget);
  Population population(data, rng);
  double penalty = data.penalty_start;
  std::vector<char> recent_feasible;

  // The savings tours are feasible: the result even when no time is left.
  Individual start;
  savings(data, start, penalty);
  population.add(start, penalty);

  std::size_t next_checkpoint = 0;
  auto record_checkpoints = [&]() {
    const double now = budget.elapsed();
    while (next_checkpoint < options.checkpoints.size() && options.checkpoints[next_checkpoint] <= now) {
      ++next_checkpoint;
    }
    for (std::size_t i = 0; i < next_checkpoint; ++i) {
      if (result.checkpoint_costs[i] < 0 && population.has_best()) {
        // Recorded the first time the checkpoint is passed.
        const Individual& best = population.best();
        result.checkpoint_costs[i] = best.distance + problem.fixed_cost * best.tour_count;
      }
    }
  };

  // An explicit stagnation limit stops the search; otherwise the population
  // restarts after kStagnation generations without improvement.
  const std::int64_t stagnation_limit = options.max_iterations_without_improvement > 0
                                            ? options.max_iterations_without_improvement
                                            : std::numeric_limits<std::int64_t>::max();
  std::int64_t iteration = 0;
  // The best cost after each generation that improved it (generation, cost).
  std::vector<std::pair<std::int64_t, double>> improvements;
  auto note_improvement = [&] { improvements.emplace_back(iteration, population.best().cost); };
  note_improvement();

  auto educate_and_add = [&](Individual& ind) {
    ls.run(ind, penalty);
    bool improved = population.add(ind, penalty);
    recent_feasible.push_back(ind.feasible ? 1 : 0);
    if (!ind.feasible && rng() % 2 == 0 && !budget.expired()) {
      ls.run(ind, penalty * 10.0);
      if (ind.feasible) improved = population.add(ind, penalty) || improved;
    }
    if (improved) note_improvement();
    return improved;
  };

  // Initial population: random giant tours, split, all educated (at the
  // start also the savings tours; the first at most kInitialShare of the
  // time limit).
  std::vector<int> giant(n);
  std::iota(giant.begin(), giant.end(), 1);
  auto populate = [&](double until) {
    for (std::size_t i = 0; i < 4 * kMu && !budget.expired() && (i < kMu || budget.elapsed() < until); ++i) {
      std::shuffle(giant.begin(), giant.end(), rng);
      Individual ind;
      ind.giant = giant;
      split(data, ind, penalty);
      educate_and_add(ind);
      record_checkpoints();
    }
  };
  if (!budget.expired()) educate_and_add(start);
  populate(options.time_limit_seconds > 0 ? kInitialShare * options.time_limit_seconds : kInfinity);

  // Converged: over the last half of the generations (at least
  // kConvergenceGenerations) the best cost fell by less than
  // convergence_gain of its distance. Counted in generations, so reproducible.
  auto converged = [&] {
    if (options.convergence_gain <= 0 || iteration < kConvergenceGenerations || !population.has_best()) return false;
    const std::int64_t half = iteration / 2;
    auto it = std::upper_bound(improvements.begin(), improvements.end(), half,
                               [](std::int64_t g, const auto& e) { return g < e.first; });
    if (it == improvements.begin()) return false;
    // Measured against the distance: a fixed cost per tour would otherwise
    // hide every gain in distance once the tours no longer fall.
    const double then = std::prev(it)->second, now = population.best().cost;
    return then - now <= options.convergence_gain * population.best().distance;
  };

  const std::int64_t restart_after = options.restart_after > 0 ? options.restart_after : kStagnation;
  std::int64_t without_improvement = 0;
  while (!budget.expired() && without_improvement < stagnation_limit &&
         (options.max_iterations < 0 || iteration < options.max_iterations)) {
    ++iteration;
    const Individual& a = population.tournament();
    const Individual& b = population.tournament();
    Individual child;
    child.giant = crossover(a.giant, b.giant, rng);
    split(data, child, penalty);
    if (educate_and_add(child)) {
      without_improvement = 0;
    } else {
      ++without_improvement;
    }
    if (iteration % kConvergenceCheck == 0 && converged()) {
      result.converged = true;
      break;
    }
    if (options.max_iterations_without_improvement <= 0 && without_improvement >= restart_after) {
      // Restart: a new population around nothing but the best solution kept.
      population.clear();
      without_improvement = 0;
      ++result.restarts;
      populate(kInfinity);
    }
    if (iteration % kPenaltyPeriod == 0) {
      double share = 0.0;
      for (char f : recent_feasible) share += f;
      share /= std::max<std::size_t>(1, recent_feasible.size());
      if (share < kTargetFeasible - 0.05) penalty = std::min(penalty * 1.2, data.penalty_max);
      if (share > kTargetFeasible + 0.05) penalty = std::max(penalty * 0.85, 0.1);
      recent_feasible.clear();
      population.reprice_infeasible(penalty);
    }
    record_checkpoints();
  }
  record_checkpoints();

  const Individual& best = population.best();
  result.tours = best.tours;
  result.distance = tours_distance(problem, result.tours);
  result.cost = result.distance + problem.fixed_cost * static_cast<double>(result.tours.size());
  result.iterations = iteration;
  result.seconds = budget.elapsed();
  result.stopped = budget.stopped();
  return result;
}

}  // namespace velotrasan::stage2_engine
