// The page's one shorthand for finding an element by its id.

export function byId(id) {
  return document.getElementById(id);
}
