// The home page's content around the status area: news, player count, maintenance notice,
// promotion cards, the background pictures and the staff's file-list button. They come with the
// home-content feature; start-up and the home set-up call them by these names.

export function installHomeContent(App) {
  App.LoadStartPage = function LoadStartPage() {};
  App.startCarousel = function startCarousel() {};
  App.updateUIBasedOnPrivileges = function updateUIBasedOnPrivileges() {};
}
