// Placeholder until the module lands.
namespace tolvo::webapp {}
