// The website hands a sign-in token back through a link such as
//   kavoquellmoor://auth?token=T&provider=discord
// Engines parse that with the host "auth" and an empty path; some report the path "//auth"
// instead. Either form is accepted; everything else is not a sign-in link.

const SCHEME = 'kavoquellmoor:';
const AUTH_HOST = 'auth';
const AUTH_PATH = '//auth';

function isAuthTarget(url) {
  // A host is compared without regard to case, as host names are.
  const byHost =
    url.host.toLowerCase() === AUTH_HOST && (url.pathname === '' || url.pathname === '/');
  return byHost || url.pathname === AUTH_PATH;
}

// {token, provider} of a sign-in link (provider undefined when the link names none), or null.
export function parseDeepLink(link) {
  if (typeof link !== 'string') return null;
  let url;
  try {
    url = new URL(link);
  } catch {
    return null;
  }
  if (url.protocol !== SCHEME || !isAuthTarget(url)) return null;
  const token = url.searchParams.get('token');
  if (!token) return null;
  const provider = url.searchParams.get('provider') || undefined;
  return {token, provider};
}
